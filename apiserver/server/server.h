#pragma once

#include "apiserver/server/access.h"
#include "apiserver/server/engine.h"
#include "apiserver/server/health.h"
#include "apiserver/server/metrics.h"
#include "apiserver/service/service.h"

namespace wxnotice::apiserver::server {

// Registers the route table on engine, its handlers serving service:
//   GET /wx tokenAuth, POST /wx wxMessage, GET /wx/code getCode,
//   POST /notice/message postMessage, GET and POST /notice/msgtype
//   getMsgType and postMsgType, the /notice/ ones behind tokens
//   (RequireToken). Those that use the database run on the database lane;
//   GET /wx, which does not block, inline. service and tokens outlive the
//   engine.
void route(Engine& engine, service::Service& service, const AccessTokens& tokens);

// The engine of the notice API and the callback path: the request metrics
// (when given), the recovery layer, then Cors, then the route table and
// GET /openapi.yaml.
Engine NewEngine(service::Service& service, const AccessTokens& tokens,
                 HandlerFunc request_metrics = nullptr);

// Registers the operators' endpoints: GET /healthz, /readyz and /metrics,
// the first and last inline, /readyz on the workers.
void routeOps(Engine& engine, Readiness& readiness, const Exposition& exposition);

// The engine of a listener of the operators' endpoints alone: the request
// metrics (when given), the recovery layer, then those routes and
// GET /openapi.yaml.
Engine NewOpsEngine(Readiness& readiness, const Exposition& exposition,
                    HandlerFunc request_metrics = nullptr);

}  // namespace wxnotice::apiserver::server
