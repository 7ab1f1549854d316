#pragma once

#include "apiserver/config/config.h"
#include "apiserver/server/engine.h"
#include "apiserver/service/service.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::server {

// The service the handlers reach; set by Init before serving, only read
// afterwards.
extern service::Service* svc;

// Registers the route table on engine:
//   GET /wx tokenAuth, POST /wx wxMessage, GET /wx/code getCode,
//   POST /notice/message postMessage, GET and POST /notice/msgtype
//   getMsgType and postMsgType.
void route(Engine& engine);

// The engine Init serves: the recovery layer, then Cors, then the route
// table.
Engine NewEngine();

// Stores service in svc, builds the engine and serves it on conf.Listen
// with the limits of conf.Http for the life of the process. Returns only
// the error that stopped it from listening (its text is the listener's
// error, such as "listen tcp :80: bind: permission denied").
pkg::util::MaybeError Init(service::Service& service, const config::Config& conf);

}  // namespace wxnotice::apiserver::server
