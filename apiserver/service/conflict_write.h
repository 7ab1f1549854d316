#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apiserver/dao/operations.h"
#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

// Writes of the reminder job that lose to another session now and then
// when instances share the work.
namespace wxnotice::apiserver::service {

// Called once for each statement that lost to another session and is
// tried again (see dao::IsConflict): instances sharing the work expect
// some. A statement is tried at most kConflictTries times.
using OnConflict = std::function<void()>;
inline constexpr int kConflictTries = 4;

// One statement in autocommit (a single statement is atomic without a
// transaction around it), tried again after a short random pause while it
// loses to another session.
pkg::util::Result<dao::ExecResult> WriteRetryingConflicts(dao::Pool& pool, const std::string& sql,
                                                          std::vector<dao::Value> args,
                                                          const OnConflict& on_conflict = {});

// The same for an update that passes over many rows to change a few (the
// move of next checks): it runs read committed, so that it holds locks only on the rows
// it changes. Under repeatable read it would also lock every row it passes
// over, and on a Galera node the writes of other nodes to those rows would
// abort it, although they change none of its rows.
pkg::util::Result<dao::ExecResult> WriteFewRetryingConflicts(dao::Pool& pool, const std::string& sql,
                                                             std::vector<dao::Value> args,
                                                             const OnConflict& on_conflict = {});

}  // namespace wxnotice::apiserver::service
