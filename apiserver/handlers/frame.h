#pragma once

#include "apiserver/handlers/frame.h"
#include "apiserver/server/engine.h"

// The names of the HTTP frame that the handlers are written in.
namespace wxnotice::apiserver::handlers {

using server::Context;
using server::Engine;
using server::HandlerFunc;
using server::kJsonContentType;
using server::Lane;

}  // namespace wxnotice::apiserver::handlers
