/*
 * Records ended operator sessions in admin_session_ended, answers whether a session id is among
 * them, and trims rows whose expiry is past.
 */
#include "apiserver/service/operator_sessions.h"

#include <vector>

#include "apiserver/dao/operations.h"

namespace wxnotice::apiserver::service {

using dao::Value;

// True when any row of the id exists; a lookup error is returned unwrapped.
pkg::util::Result<bool> OperatorSessions::Ended(const std::string& session_id) const {
  std::vector<Value> args{session_id};
  auto rows = dao::Select(pool_, "select 1 from admin_session_ended where session_id=?", args);
  if (!rows) return rows.Err();
  return !rows->rows.empty();
}

// insert ignore makes ending an already ended session no error; expires is Unix seconds, turned
// into a time by from_unixtime.
pkg::util::MaybeError OperatorSessions::End(const std::string& session_id, int64_t expires) const {
  std::vector<Value> args{session_id, expires};
  return pool_
      .Run([&](dao::Connection& conn) {
        return conn.Exec(
            "insert ignore into admin_session_ended (session_id, expires_at) values (?, from_unixtime(?))", args);
      })
      .ErrorOrNone();
}

// Only rows expired more than clock_skew_seconds_ ago go, oldest first, at most limit per call; an
// affected count below limit means none was left to remove.
pkg::util::Result<int64_t> OperatorSessions::DeleteExpired(int64_t limit) const {
  std::vector<Value> args{clock_skew_seconds_, limit};
  auto done = pool_.Run([&](dao::Connection& conn) {
    return conn.Exec(
        "delete from admin_session_ended where expires_at < now(3) - interval ? second order by expires_at "
        "limit ?",
        args);
  });
  if (!done) return done.Err();
  return done->affected;
}

}  // namespace wxnotice::apiserver::service
