#pragma once

#include <cstdint>
#include <string>

#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

// The storage side of what operators do to a message (tables message and
// operator_action): the reminder job carries the retries out.
namespace wxnotice::apiserver::service {

// Asks for one more send of a recipient's failed push, for the next run.
// False when there is no such failed record or a retry of it is pending
// (the unique key uk_operator_action_pending_retry decides, so that two
// requests at once add one retry). Errors are wrapped "retry".
pkg::util::Result<bool> RequestRetry(dao::Pool& pool, int64_t message_id, const std::string& openid,
                                     int64_t push_no);

// Finishes a pending message without further sends and records it, with
// the end of its pending retries. False when the message is not pending,
// or a run holds it now. Errors are wrapped "cancel".
pkg::util::Result<bool> CancelMessage(dao::Pool& pool, int64_t message_id);

}  // namespace wxnotice::apiserver::service
