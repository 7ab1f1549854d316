#pragma once

#include "apiserver/config/config.h"
#include "apiserver/handlers/access.h"
#include "apiserver/handlers/health.h"
#include "apiserver/handlers/metrics.h"
#include "apiserver/server/engine.h"
#include "apiserver/service/callback.h"
#include "apiserver/service/message_types.h"
#include "apiserver/service/posts.h"

namespace wxnotice::apiserver::handlers {

// The parts the notice API and the callback path serve; they outlive the
// engine.
struct Areas {
  const service::MessageTypes& types;
  const service::Posts& posts;
  const service::Callback& callback;
  config::WxConfig wx;  // the callback's clock skew and QR codes a minute
};

// Registers the route table on engine, its handlers serving areas:
//   GET /wx tokenAuth, POST /wx wxMessage, GET /wx/code getCode,
//   POST /notice/message postMessage, GET and POST /notice/msgtype
//   getMsgType and postMsgType, the /notice/ ones behind tokens
//   (RequireToken). Those that use the database run on the database lane;
//   GET /wx, which does not block, inline. tokens outlive the engine.
void RouteNotice(Engine& engine, const Areas& areas, const AccessTokens& tokens);

// The engine of the notice API and the callback path: the request metrics
// (when given), the recovery layer, then Cors, then the route table and
// GET /openapi.yaml.
Engine NewEngine(const Areas& areas, const AccessTokens& tokens,
                 HandlerFunc request_metrics = nullptr);

// Registers the operators' endpoints: GET /healthz, /readyz and /metrics,
// the first and last inline, /readyz on the workers.
void RouteOperations(Engine& engine, Readiness& readiness, const Exposition& exposition);

// The engine of a listener of the operators' endpoints alone: the request
// metrics (when given), the recovery layer, then those routes and
// GET /openapi.yaml.
Engine NewOpsEngine(Readiness& readiness, const Exposition& exposition,
                    HandlerFunc request_metrics = nullptr);

}  // namespace wxnotice::apiserver::handlers
