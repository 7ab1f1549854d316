#include "apiserver/server/server.h"

#include "apiserver/server/cors.h"
#include "apiserver/server/message.h"
#include "apiserver/server/recovery.h"
#include "apiserver/server/wxoffice.h"

namespace wxnotice::apiserver::server {

void route(Engine& engine, service::Service& service, const AccessTokens& tokens) {
  auto serving = [&service](void (*handler)(Context&, service::Service&)) {
    return [handler, &service](Context& c) { handler(c, service); };
  };
  auto granted = [&service, &tokens](void (*handler)(Context&, service::Service&, const Grant&)) {
    return RequireToken(tokens, [handler, &service](Context& c, const Grant& grant) {
      handler(c, service, grant);
    });
  };
  engine.GET("/wx", serving(tokenAuth));
  engine.POST("/wx", serving(wxMessage));
  engine.GET("/wx/code", serving(getCode));
  engine.POST("/notice/message", granted(postMessage));
  engine.GET("/notice/msgtype", granted(getMsgType));
  engine.POST("/notice/msgtype", granted(postMsgType));
}

Engine NewEngine(service::Service& service, const AccessTokens& tokens, HandlerFunc request_metrics) {
  Engine engine;
  if (request_metrics) engine.Use(std::move(request_metrics));
  engine.Use(Recovery());
  engine.Use(Cors());
  route(engine, service, tokens);
  return engine;
}

void routeOps(Engine& engine, Readiness& readiness, const Exposition& exposition) {
  engine.GET("/healthz", healthz);
  engine.GET("/readyz", [&readiness](Context& c) { readyz(c, readiness); });
  engine.GET("/metrics", [&exposition](Context& c) { metrics(c, exposition); });
}

Engine NewOpsEngine(Readiness& readiness, const Exposition& exposition,
                    HandlerFunc request_metrics) {
  Engine engine;
  if (request_metrics) engine.Use(std::move(request_metrics));
  engine.Use(Recovery());
  routeOps(engine, readiness, exposition);
  return engine;
}

}  // namespace wxnotice::apiserver::server
