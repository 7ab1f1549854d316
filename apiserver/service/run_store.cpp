/*
 * Reads and writes the reminder job's run bookkeeping. It counts and reads the due messages
 * through the shared kDueJoin and kDueWhere text, decides which slice of them this instance
 * prefers, and records each run in job_run, followed by a bounded prune.
 */
#include "apiserver/service/run_store.h"

#include "apiserver/dao/operations.h"
#include "apiserver/service/delivery_store.h"

namespace wxnotice::apiserver::service {

using dao::Value;
using pkg::util::Error;

pkg::util::Result<std::vector<model::Message>> ReadDue(dao::Pool& pool) {
  return dao::Raw<model::Message>(pool, std::string("select m.* from") + kDueJoin + kDueWhere);
}

pkg::util::Result<int64_t> CountDue(dao::Pool& pool) {
  auto rows = dao::Select(pool, std::string("select count(distinct m.id) from") + kDueJoin + kDueWhere, {});
  if (!rows) return rows.Err();
  // An empty result reads as zero.
  return rows->rows.empty() ? 0 : dao::CellInteger(rows->rows[0][0]);
}

pkg::util::Result<Slice> SliceOf(dao::Pool& pool, const std::string& instance) {
  std::vector<Value> args{instance};
  // The union adds this instance even with no recent run and drops its duplicate; order by 1 sorts
  // by instance text. With recent instances a and c, this instance b gets count 3 and index 1.
  auto rows = dao::Select(
      pool,
      "select distinct instance from job_run where started_at > now(3) - interval 3 minute"
      " union select ? order by 1",
      args);
  if (!rows) return rows.Err();
  Slice slice{static_cast<int64_t>(rows->rows.size()), 0};
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    if (dao::CellText(rows->rows[i][0]) == instance) slice.index = static_cast<int64_t>(i);
  }
  return slice;
}

pkg::util::MaybeError RecordRun(dao::Pool& pool, const RunRecord& run) {
  // Times come from the database's clock, as the delivery records' do.
  std::vector<Value> args{run.instance, run.elapsed_ms * 1000, run.due, run.claimed,
                          run.sent,     run.failed,            run.skipped};
  auto written = pool.Run([&](dao::Connection& conn) {
    return conn.Exec(
        "insert into job_run (instance,started_at,ended_at,due,claimed,sent,failed,skipped)"
        " values (?,now(3) - interval ? microsecond,now(3),?,?,?,?,?)",
        args);
  });
  // A failed insert returns before any pruning.
  if (!written) return Error("record run", written.Err());
  // Several instances may prune at once: each statement takes what is left.
  std::vector<Value> prune{kRunKeepDays, kRunPruneBatch};
  auto pruned = pool.Run([&](dao::Connection& conn) {
    // Ordering by started_at and id removes the oldest rows first, at most kRunPruneBatch per
    // call, so a backlog drains over several runs.
    return conn.Exec("delete from job_run where started_at < now(3) - interval ? day order by started_at, id limit ?",
                     prune);
  });
  if (!pruned) return Error("prune runs", pruned.Err());
  return std::nullopt;
}

}  // namespace wxnotice::apiserver::service
