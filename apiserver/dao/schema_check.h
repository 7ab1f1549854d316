#pragma once

#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

// Checks that the database holds every table and column the service uses
// beyond its first four tables. The service never alters a table, so a
// missing one stops start-up with an error naming the migration that adds
// it: "the database lacks message.claimed_by: apply
// db/migrations/0001_delivery.sql".
pkg::util::MaybeError CheckSchema(Pool& pool);

}  // namespace wxnotice::apiserver::dao
