#pragma once

#include "apiserver/handlers/access.h"
#include "apiserver/handlers/frame.h"
#include "apiserver/service/message_types.h"
#include "apiserver/service/posts.h"

namespace wxnotice::apiserver::handlers {

// POST /notice/message: stores a message for its type; with an
// Idempotency-Key, at most once per key and system (a repeat gets the first
// answer again, another request under the key 422).
// Each acts only for a sys_name within grant (else 403).
void postMessage(Context& c, const service::Posts& posts, const Grant& grant);
// GET /notice/msgtype: lists the message types matching the query, of the
// grant's systems only.
void getMsgType(Context& c, const service::MessageTypes& types, const Grant& grant);
// POST /notice/msgtype: creates or updates a message type.
void postMsgType(Context& c, const service::MessageTypes& types, const Grant& grant);

}  // namespace wxnotice::apiserver::handlers
