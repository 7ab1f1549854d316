#pragma once

#include "apiserver/config/config.h"
#include "apiserver/dao/dao.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::service {

// The one service object: the database and the configuration.
struct Service {
  dao::Dao DB;
  const config::Config* Con = nullptr;
};

// The service object, set once by New during start-up.
extern Service* svc;

// Opens the database from conf, stores the service in svc and starts the
// reminder job. Fails when the `db` table is missing or the pool cannot open.
pkg::util::Result<Service*> New(const config::Config& conf);

}  // namespace wxnotice::apiserver::service
