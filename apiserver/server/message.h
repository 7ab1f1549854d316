#pragma once

#include "apiserver/server/context.h"

namespace wxnotice::apiserver::server {

// POST /notice/message: stores a message for its type.
void postMessage(Context& c);
// GET /notice/msgtype: lists the message types matching the query.
void getMsgType(Context& c);
// POST /notice/msgtype: creates or updates a message type.
void postMsgType(Context& c);

}  // namespace wxnotice::apiserver::server
