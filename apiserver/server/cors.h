#pragma once

#include "apiserver/server/context.h"

namespace wxnotice::apiserver::server {

// The cross-origin middleware: for a request with an Origin header it sets
// the six Access-Control-* headers (the origin is never echoed); an OPTIONS
// request is answered 200 with the JSON text "Options Request!"; then the
// rest of the chain runs.
HandlerFunc Cors();

}  // namespace wxnotice::apiserver::server
