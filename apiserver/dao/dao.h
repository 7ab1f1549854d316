#pragma once

#include <memory>

#include "apiserver/config/config.h"
#include "apiserver/dao/operations.h"
#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

// The open database handle, shared by the whole process and never closed.
// DB->Zone() is the zone of date-times on the wire (the dsn's "loc").
struct Dao {
  std::shared_ptr<Pool> DB;
};

// Opens the pool from the `db` table of conf: reads the dsn (its unset
// connect, read and write limits taken from the table), asks the
// server for its version, checks the connection once more and sets the
// limits `active`, `idle` and `idle_timeout`. Writes an INFO warning when
// the server session's zone offset differs from the "loc" zone's.
// On failure writes one ERROR line naming the failed open, the error and
// the dsn without its password, and returns the error (which never holds
// the password either).
pkg::util::Result<Dao> New(const config::Config& conf);

}  // namespace wxnotice::apiserver::dao
