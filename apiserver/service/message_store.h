#pragma once

#include <cctz/time_zone.h>

#include "apiserver/dao/pool.h"
#include "apiserver/model/http/message.h"
#include "apiserver/model/http/message_type.h"
#include "apiserver/model/message.h"
#include "pkg/util/error.h"

// How a posted message becomes a row, shared by the plain and the keyed
// insert.
namespace wxnotice::apiserver::service {

// The first type (in the database's order) of exactly req's keys, zero and
// empty values included, on a connection inside the caller's transaction.
// Errors: the lookup's (logged), kNoMessageType.
pkg::util::Result<model::http::MessageTypeReq> FirstTypeOf(dao::Connection& db,
                                                           const model::http::MessageReq& req);

// The pending message req stores under type: the content document built
// from the type's template and req's values, stamped now in zone.
// Errors: kTooFewValues.
pkg::util::Result<model::Message> NewMessage(const model::http::MessageReq& req,
                                             const model::http::MessageTypeReq& type,
                                             const cctz::time_zone& zone);

}  // namespace wxnotice::apiserver::service
