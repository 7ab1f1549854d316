#include "apiserver/handlers/routes.h"

#include <memory>

#include "apiserver/handlers/idempotency.h"
#include "apiserver/handlers/message.h"
#include "apiserver/handlers/openapi.h"
#include "apiserver/handlers/wxoffice.h"
#include "apiserver/server/cors.h"
#include "apiserver/server/recovery.h"

namespace wxnotice::apiserver::handlers {

namespace {

// A plain post waits for nothing on its thread (its row goes to the batch
// writer); a keyed one holds a transaction.
Lane PostMessageLane(const Context& c) {
  return c.RequestHeader().Has(kIdempotencyKeyHeader) ? Lane::kDatabase : Lane::kInline;
}

}  // namespace

void RouteNotice(Engine& engine, const Areas& areas, const AccessTokens& tokens) {
  // Each handler serves one area, the /notice/ ones for a grant.
  auto granted = [&tokens](auto handler, const auto& area) {
    return RequireToken(tokens, [handler, &area](Context& c, const Grant& grant) { handler(c, area, grant); });
  };
  const service::Callback& callback = areas.callback;
  // The platform's server verification only checks a signature.
  engine.GET("/wx", [&callback](Context& c) { tokenAuth(c, callback); }, Lane::kInline);
  engine.POST("/wx", [&callback, skew = areas.wx.MaxClockSkew](Context& c) { wxMessage(c, callback, skew); },
              Lane::kDatabase);
  auto code_limit = std::make_shared<PerMinuteLimit>(areas.wx.CodePerMinute);
  engine.GET("/wx/code", [&callback, code_limit](Context& c) { getCode(c, callback, *code_limit); },
             Lane::kWorker);
  engine.Handle("POST", "/notice/message", granted(postMessage, areas.posts), PostMessageLane);
  engine.GET("/notice/msgtype", granted(getMsgType, areas.types), Lane::kDatabase);
  engine.POST("/notice/msgtype", granted(postMsgType, areas.types), Lane::kDatabase);
}

Engine NewEngine(const Areas& areas, const AccessTokens& tokens, HandlerFunc request_metrics) {
  Engine engine;
  if (request_metrics) engine.Use(std::move(request_metrics));
  engine.Use(server::Recovery());
  engine.Use(server::Cors());
  RouteNotice(engine, areas, tokens);
  engine.GET("/openapi.yaml", openapi, Lane::kInline);
  return engine;
}

void RouteOperations(Engine& engine, Readiness& readiness, const Exposition& exposition) {
  engine.GET("/healthz", healthz, Lane::kInline);
  // Waits up to its own bound for the database's answer.
  engine.GET("/readyz", [&readiness](Context& c) { readyz(c, readiness); }, Lane::kWorker);
  engine.GET("/metrics", [&exposition](Context& c) { metrics(c, exposition); }, Lane::kInline);
}

Engine NewOpsEngine(Readiness& readiness, const Exposition& exposition,
                    HandlerFunc request_metrics) {
  Engine engine;
  if (request_metrics) engine.Use(std::move(request_metrics));
  engine.Use(server::Recovery());
  RouteOperations(engine, readiness, exposition);
  engine.GET("/openapi.yaml", openapi, Lane::kInline);
  return engine;
}

}  // namespace wxnotice::apiserver::handlers
