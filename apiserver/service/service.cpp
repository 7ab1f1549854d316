#include "apiserver/service/service.h"

namespace wxnotice::apiserver::service {

Service* svc = nullptr;

pkg::util::Result<Service*> New(const config::Config& conf) {
  if (!conf.DB) return pkg::util::Error("missing database settings: the configuration has no [db] table");
  auto db = dao::New(conf);
  if (!db) return db.Err();
  static Service service;
  service.DB = std::move(*db);
  service.Con = &conf;
  svc = &service;
  return svc;
}

}  // namespace wxnotice::apiserver::service
