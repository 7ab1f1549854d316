#include "apiserver/server/server.h"

#include "apiserver/server/cors.h"
#include "apiserver/server/listener.h"
#include "apiserver/server/message.h"
#include "apiserver/server/recovery.h"
#include "apiserver/server/wxoffice.h"

namespace wxnotice::apiserver::server {

service::Service* svc = nullptr;

void route(Engine& engine) {
  engine.GET("/wx", tokenAuth);
  engine.POST("/wx", wxMessage);
  engine.GET("/wx/code", getCode);
  engine.POST("/notice/message", postMessage);
  engine.GET("/notice/msgtype", getMsgType);
  engine.POST("/notice/msgtype", postMsgType);
}

Engine NewEngine() {
  Engine engine;
  engine.Use(Recovery());
  engine.Use(Cors());
  route(engine);
  return engine;
}

pkg::util::MaybeError Init(service::Service& service, const config::Config& conf) {
  svc = &service;
  static const Engine engine = NewEngine();
  auto listener = Listener::Start(engine, conf.Listen, OptionsFrom(conf.Http));
  if (!listener) return listener.Err();
  (*listener)->Wait();  // serves until the process ends
  return pkg::util::Error("http: server stopped");
}

}  // namespace wxnotice::apiserver::server
