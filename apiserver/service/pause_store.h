#pragma once

#include <string>

#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

// The storage side of the pauses of the reminder job that every instance
// honours (table job_pause), by the database's clock.
namespace wxnotice::apiserver::service {

// Pauses every instance's sends until the next full hour: the platform
// answered errcode 45009 to `instance`. A conflict with another instance
// writing the same pause (on a cluster) is tried again a few times.
pkg::util::MaybeError PauseForQuota(dao::Pool& pool, const std::string& instance);

// Whether a quota pause written by any instance still holds.
pkg::util::Result<bool> QuotaPauseHolds(dao::Pool& pool);

}  // namespace wxnotice::apiserver::service
