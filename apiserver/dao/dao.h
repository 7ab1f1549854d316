#pragma once

#include "apiserver/config/config.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

// The open database handle, shared by the whole process.
struct Dao {};

// Opens the pool from the `db` table of conf.
pkg::util::Result<Dao> New(const config::Config& conf);

}  // namespace wxnotice::apiserver::dao
