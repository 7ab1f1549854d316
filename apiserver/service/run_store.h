#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apiserver/dao/pool.h"
#include "apiserver/model/message.h"
#include "apiserver/service/delivery_store.h"
#include "pkg/util/error.h"

// The storage side of the runs of the reminder job, as the operators' page
// shows them (table job_run).
namespace wxnotice::apiserver::service {

// Rows of job_run older than this are pruned.
inline constexpr int64_t kRunKeepDays = 30;
// At most this many rows go with one pruning: a short statement that holds
// few locks, whichever instance runs it.
inline constexpr int64_t kRunPruneBatch = 500;

// What one run found and did.
struct RunRecord {
  std::string instance;
  int64_t elapsed_ms = 0;  // from the run's start to its end
  int64_t due = 0;         // messages due and free at the start
  int64_t claimed = 0;     // messages the run claimed
  int64_t sent = 0;        // sends the platform accepted
  int64_t failed = 0;      // sends that failed, for good or for now
  int64_t skipped = 0;     // recipients not attempted in this run
};

// Messages due now and not held by another run's live lease.
pkg::util::Result<int64_t> CountDue(dao::Pool& pool);
// Those messages, each once per type row that makes it due.
pkg::util::Result<std::vector<model::Message>> ReadDue(dao::Pool& pool);

// The slice of the due messages that `instance` prefers: one of as many as
// there are instances with runs recorded in the last three minutes (this
// one included), in the order of their ids.
pkg::util::Result<Slice> SliceOf(dao::Pool& pool, const std::string& instance);

// Writes the run's row, its end being the database's now, then prunes one
// batch of rows older than kRunKeepDays.
pkg::util::MaybeError RecordRun(dao::Pool& pool, const RunRecord& run);

}  // namespace wxnotice::apiserver::service
