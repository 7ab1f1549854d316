#pragma once

#include "apiserver/server/context.h"

namespace wxnotice::apiserver::server {

// The answer to a request that the database could not serve now (lost or
// refused connection, time-out, no free connection, too many waiting):
// 503 with "Retry-After: 1" and the envelope
// {"success":false,"code":503,"message":"database unavailable","data":null}.
// The cause is for the log, never for the caller: it may name the
// database's address.
void Unavailable(Context& c);

}  // namespace wxnotice::apiserver::server
