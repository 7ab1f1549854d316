#include "apiserver/service/operator_actions.h"

#include <vector>

#include "apiserver/dao/server_error.h"
#include "apiserver/service/lease.h"

namespace wxnotice::apiserver::service {

using dao::Value;
using pkg::util::Error;
using pkg::util::Result;

Result<bool> RequestRetry(dao::Pool& pool, int64_t message_id, const std::string& openid, int64_t push_no) {
  std::vector<Value> args{message_id, openid, push_no};
  // The unique key of pending retries refuses a second one, however many
  // requests come at once; its refusal is the answer "not now".
  auto done = pool.Run([&](dao::Connection& conn) {
    return conn.Exec(
        "insert into operator_action (message_id,action,openid,push_no,state,requested_at)"
        " select d.message_id,'retry',d.openid,d.push_no,'pending',now(3) from delivery d"
        " where d.message_id=? and d.openid=? and d.push_no=? and d.state='failed'",
        args);
  });
  if (!done) {
    if (dao::IsDuplicateKey(done.Err())) return false;
    return Error("retry", done.Err());
  }
  return done->affected > 0;
}

Result<bool> CancelMessage(dao::Pool& pool, int64_t message_id) {
  std::vector<Value> args{message_id};
  // The finish, its record and the end of the message's pending retries go
  // together. A message a run holds now is being sent: refused, to be
  // tried again once the run is over.
  auto done = pool.Run([&](dao::Connection& conn) -> Result<bool> {
    if (auto err = conn.Begin()) return *err;
    auto finished = conn.Exec(
        "update message set status=1 where id=? and status=0 and" + NotLeased(),
        args);
    if (!finished || finished->affected == 0) {
      conn.RollbackOrBreak();
      if (!finished) return finished.Err();
      return false;
    }
    for (const std::string& sql :
         {"update operator_action set state='cancelled', done_at=now(3) where message_id=?"
          " and action='retry' and state='pending' and" + NotLeased(),
          std::string("insert into operator_action (message_id,action,state,requested_at,done_at)"
                      " values (?,'cancel','done',now(3),now(3))")}) {
      if (auto step = conn.Exec(sql, args); !step) {
        conn.RollbackOrBreak();
        return step.Err();
      }
    }
    if (auto err = conn.Commit()) {
      conn.RollbackOrBreak();
      return *err;
    }
    return true;
  });
  if (!done) return Error("cancel", done.Err());
  return done;
}

}  // namespace wxnotice::apiserver::service
