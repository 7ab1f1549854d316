#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apiserver/dao/pool.h"
#include "apiserver/model/message.h"
#include "apiserver/service/conflict_write.h"
#include "pkg/util/error.h"

// The storage side of the retries that operators ask for (table
// operator_action): the reminder job sends each once, in its next run.
namespace wxnotice::apiserver::service {

// A retry of one recipient's failed push, and its message as stored.
struct RetryRequest {
  int64_t action_id = 0;
  std::string openid;
  int64_t push_no = 0;
  model::Message message;
};

// Claims every pending retry not held by another run's live lease for the
// run `token` (one statement, so two runs never both hold one), and
// returns them with their messages.
pkg::util::Result<std::vector<RetryRequest>> ClaimRetries(dao::Pool& pool, const std::string& token,
                                                          int64_t lease_seconds,
                                                          const OnConflict& on_conflict = {});

// Records the retry's outcome: state "sent" or "failed", with the
// platform's errcode (0: none) and the error text, while the run of token
// still holds the claim (a run whose lease lapsed leaves the record to the
// run that took it over).
pkg::util::MaybeError FinishRetry(dao::Pool& pool, const std::string& token, int64_t action_id,
                                  const std::string& state, int64_t errcode, const std::string& errmsg,
                                  const OnConflict& on_conflict = {});

// Gives back the run's retries still pending, for a later run.
pkg::util::Result<int64_t> ReleaseRetries(dao::Pool& pool, const std::string& token,
                                          const OnConflict& on_conflict = {});

}  // namespace wxnotice::apiserver::service
