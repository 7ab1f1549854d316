#include "apiserver/server/server.h"

#include "apiserver/server/cors.h"
#include "apiserver/server/message.h"
#include "apiserver/server/recovery.h"
#include "apiserver/server/wxoffice.h"

namespace wxnotice::apiserver::server {

void route(Engine& engine, service::Service& service) {
  auto serving = [&service](void (*handler)(Context&, service::Service&)) {
    return [handler, &service](Context& c) { handler(c, service); };
  };
  engine.GET("/wx", serving(tokenAuth));
  engine.POST("/wx", serving(wxMessage));
  engine.GET("/wx/code", serving(getCode));
  engine.POST("/notice/message", serving(postMessage));
  engine.GET("/notice/msgtype", serving(getMsgType));
  engine.POST("/notice/msgtype", serving(postMsgType));
}

Engine NewEngine(service::Service& service, HandlerFunc request_metrics) {
  Engine engine;
  if (request_metrics) engine.Use(std::move(request_metrics));
  engine.Use(Recovery());
  engine.Use(Cors());
  route(engine, service);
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
