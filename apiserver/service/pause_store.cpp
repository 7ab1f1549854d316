/*
 * Writes and reads the quota pause shared through job_pause, taking every time from the database's
 * clock so that instances agree on it. PauseForQuota upserts the quota row and retries conflicts,
 * and QuotaPauseHolds checks whether any quota row ends in the future.
 */
#include "apiserver/service/pause_store.h"

#include "apiserver/dao/operations.h"
#include "apiserver/dao/server_error.h"

namespace wxnotice::apiserver::service {

pkg::util::MaybeError PauseForQuota(dao::Pool& pool, const std::string& instance) {
  std::vector<dao::Value> args{instance};
  // Only a conflict is retried, for three writes at most. Any other error, or a conflict on the
  // third write, is returned wrapped.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    // The start of the next hour; a later pause replaces an earlier one.
    auto written = pool.Run([&](dao::Connection& conn) {
      // A pause written at 14:20:05 lasts until 15:00:00, because now + 1 hour is truncated to its
      // hour.
      return conn.Exec(
          "insert into job_pause (reason,paused_until,paused_by,paused_at)"
          " values ('quota',date_format(now(3) + interval 1 hour,'%Y-%m-%d %H:00:00'),?,now(3))"
          " on duplicate key update paused_until=values(paused_until),"
          " paused_by=values(paused_by),paused_at=values(paused_at)",
          args);
    });
    if (written) return std::nullopt;
    if (attempt == kAttempts || !dao::IsConflict(written.Err())) {
      return pkg::util::Error("share quota pause", written.Err());
    }
  }
}

pkg::util::Result<bool> QuotaPauseHolds(dao::Pool& pool) {
  auto rows = dao::Select(
      pool, "select count(*) from job_pause where reason = 'quota' and paused_until > now(3)", {});
  if (!rows) return pkg::util::Error("read quota pause", rows.Err());
  // count(*) yields one row, and any row still in the future means the pause holds.
  return !rows->rows.empty() && dao::CellInteger(rows->rows[0][0]) > 0;
}

}  // namespace wxnotice::apiserver::service
