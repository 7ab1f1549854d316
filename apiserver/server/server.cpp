/*
 * Wires the handlers into engines. route adapts each handler to a HandlerFunc bound to the
 * service, wraps the /notice/ ones in RequireToken, and gives each route a lane; postMessage's
 * lane is chosen per request from its headers. NewEngine and NewOpsEngine set the middleware
 * order: request metrics outermost, so they time the whole chain and see the status recovery sets,
 * then recovery, then Cors on the public engine only, then the routes. Service, tokens, readiness
 * and exposition are captured by reference and must outlive the engines.
 */
#include "apiserver/server/server.h"

#include <memory>

#include "apiserver/server/cors.h"
#include "apiserver/server/idempotency.h"
#include "apiserver/server/message.h"
#include "apiserver/server/openapi.h"
#include "apiserver/server/recovery.h"
#include "apiserver/server/wxoffice.h"

namespace wxnotice::apiserver::server {

namespace {

// A plain post waits for nothing on its thread (its row goes to the batch
// writer); a keyed one holds a transaction.
Lane PostMessageLane(const Context& c) {
  // A request carrying the idempotency key header goes to the database lane; one without runs
  // inline.
  return c.RequestHeader().Has(kIdempotencyKeyHeader) ? Lane::kDatabase : Lane::kInline;
}

}  // namespace

void route(Engine& engine, service::Service& service, const AccessTokens& tokens) {
  // serving turns a plain function pointer into a HandlerFunc bound to the service.
  auto serving = [&service](void (*handler)(Context&, service::Service&)) {
    return [handler, &service](Context& c) { handler(c, service); };
  };
  // granted puts the handler behind RequireToken, which supplies the Grant it receives.
  auto granted = [&service, &tokens](void (*handler)(Context&, service::Service&, const Grant&)) {
    return RequireToken(tokens, [handler, &service](Context& c, const Grant& grant) {
      handler(c, service, grant);
    });
  };
  // The platform's server verification only checks a signature.
  engine.GET("/wx", serving(tokenAuth), Lane::kInline);
  engine.POST("/wx", serving(wxMessage), Lane::kDatabase);
  // Without a Wx table the defaults of WxConfig apply, including CodePerMinute.
  const config::WxConfig wx = service.Con->Wx.value_or(config::WxConfig{});
  // The limiter is shared by every request of GET /wx/code and lives as long as any copy of the
  // handler.
  auto code_limit = std::make_shared<PerMinuteLimit>(wx.CodePerMinute);
  engine.GET("/wx/code", [&service, code_limit](Context& c) { getCode(c, service, *code_limit); },
             Lane::kWorker);
  engine.Handle("POST", "/notice/message", granted(postMessage), PostMessageLane);
  engine.GET("/notice/msgtype", granted(getMsgType), Lane::kDatabase);
  engine.POST("/notice/msgtype", granted(postMsgType), Lane::kDatabase);
}

Engine NewEngine(service::Service& service, const AccessTokens& tokens, HandlerFunc request_metrics) {
  Engine engine;
  // Registered first, so it is the outermost middleware.
  if (request_metrics) engine.Use(std::move(request_metrics));
  engine.Use(Recovery());
  engine.Use(Cors());
  route(engine, service, tokens);
  // Registered directly on the engine, so it is not behind a token.
  engine.GET("/openapi.yaml", openapi, Lane::kInline);
  return engine;
}

void routeOps(Engine& engine, Readiness& readiness, const Exposition& exposition) {
  engine.GET("/healthz", healthz, Lane::kInline);
  // Waits up to its own bound for the database's answer.
  engine.GET("/readyz", [&readiness](Context& c) { readyz(c, readiness); }, Lane::kWorker);
  engine.GET("/metrics", [&exposition](Context& c) { metrics(c, exposition); }, Lane::kInline);
}

Engine NewOpsEngine(Readiness& readiness, const Exposition& exposition,
                    HandlerFunc request_metrics) {
  Engine engine;
  if (request_metrics) engine.Use(std::move(request_metrics));
  engine.Use(Recovery());
  routeOps(engine, readiness, exposition);
  engine.GET("/openapi.yaml", openapi, Lane::kInline);
  return engine;
}

}  // namespace wxnotice::apiserver::server
