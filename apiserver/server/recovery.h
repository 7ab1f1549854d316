#pragma once

#include "apiserver/server/context.h"

namespace wxnotice::apiserver::server {

// The recovery middleware: runs the rest of the chain; an exception that
// escapes it is written with a stack trace to standard error and answered
// 500 with an empty body (no effect when the answer has begun). An
// exception for a broken connection (peer reset, broken pipe) is answered
// with nothing: the connection is closed. Other requests go on.
HandlerFunc Recovery();

}  // namespace wxnotice::apiserver::server
