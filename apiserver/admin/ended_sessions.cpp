/*
 * Reads, records and prunes rows of admin_session_ended through the dao pool, with every value
 * bound as a parameter. "insert ignore" keeps the first row when a session is ended twice, and
 * pruning deletes in bounded batches.
 */
#include "apiserver/admin/ended_sessions.h"

#include <vector>

#include "apiserver/admin/session.h"
#include "apiserver/dao/operations.h"

namespace wxnotice::apiserver::admin {

using dao::Value;

pkg::util::Result<bool> SessionEnded(dao::Pool& pool, const std::string& session_id) {
  std::vector<Value> args{session_id};
  auto rows = dao::detail::Select(pool, "select 1 from admin_session_ended where session_id=?", args);
  if (!rows) return rows.Err();
  // Any row means the session ended. A query error goes back to the caller rather than counting as
  // not ended.
  return !rows->rows.empty();
}

pkg::util::MaybeError EndSession(dao::Pool& pool, const std::string& session_id, int64_t expires) {
  std::vector<Value> args{session_id, expires};
  return pool
      .Run([&](dao::Connection& conn) {
        return conn.Exec(
            "insert ignore into admin_session_ended (session_id, expires_at) values (?, from_unixtime(?))", args);
      })
      .ErrorOrNone();
}

pkg::util::Result<int64_t> DeleteExpiredEndedSessions(dao::Pool& pool, int64_t limit) {
  // A row becomes deletable only kClockSkewSeconds after its expiry, measured on the database
  // clock.
  std::vector<Value> args{kClockSkewSeconds, limit};
  auto done = pool.Run([&](dao::Connection& conn) {
    return conn.Exec(
        "delete from admin_session_ended where expires_at < now(3) - interval ? second order by expires_at "
        "limit ?",
        args);
  });
  if (!done) return done.Err();
  return done->affected;
}

}  // namespace wxnotice::apiserver::admin
