#include "apiserver/service/delivery_store.h"

#include <string_view>

#include "apiserver/dao/operations.h"
#include "apiserver/dao/record_columns.h"

namespace wxnotice::apiserver::service {

using dao::CellInteger;
using dao::CellText;
using dao::Value;
using pkg::util::Result;

const char* const kDueJoin =
    " message m join message_type mt"
    " on m.sys_name=mt.sys_name and m.pasture_id=mt.pasture_id and m.service_id=mt.service_id";

const char* const kDueWhere =
    " where m.status=0 and (m.claim_expires_at is null or m.claim_expires_at<=now(3)) and ("
    " mt.remind_type=1"
    " or (mt.remind_type=2"
    " and timestampdiff(minute,m.created_at,now())>=mt.delay_time"
    " and (date_format(now(),'%H:%i')>=mt.push_time or mt.push_time='')"
    " and (mt.cycle_type in (1,3)"
    " or (mt.cycle_type=2 and timestampdiff(minute,m.updated_at,now()) >=mt.interval_time"
    " and m.push_count<mt.push_limit)))"
    " or (mt.remind_type=3"
    " and (mt.date_type=1 or (mt.date_type=2 and weekday(now())+1=mt.push_date)"
    " or (mt.date_type=3 and dayofmonth(now())<=mt.push_date))"
    " and date_format(now(),'%H:%i')>=mt.push_time"
    " and (m.push_count=0 or date(m.updated_at)<date(now()))))";

namespace {

// One statement in autocommit: a single-row or single-statement change is
// atomic without a transaction around it.
Result<dao::ExecResult> Write(dao::Pool& pool, const std::string& sql, std::vector<Value> args) {
  return pool.Run([&](dao::Connection& conn) { return conn.Exec(sql, args); });
}

Result<int64_t> Affected(Result<dao::ExecResult> done) {
  if (!done) return done.Err();
  return done->affected;
}

}  // namespace

Result<std::vector<model::Message>> ClaimDue(dao::Pool& pool, const std::string& token,
                                             int64_t lease_seconds) {
  // The row locks of the update decide between concurrent claims: a row
  // that another claim took meanwhile no longer meets the lease condition.
  auto claimed = Write(pool,
                       std::string("update") + kDueJoin +
                           " set m.claimed_by=?, m.claim_expires_at=now(3) + interval ? second" +
                           kDueWhere,
                       {token, lease_seconds});
  if (!claimed) return claimed.Err();
  if (claimed->affected == 0) return std::vector<model::Message>{};
  std::vector<Value> args{token};
  auto rows = dao::detail::Select(pool, "select * from message where claimed_by=? order by id", args);
  if (!rows) return rows.Err();
  return dao::RowsToRecords<model::Message>(*rows);
}

Result<int64_t> CountLapsedClaims(dao::Pool& pool) {
  auto rows = dao::detail::Select(
      pool, "select count(*) from message where status=0 and claim_expires_at<=now(3)", {});
  if (!rows) return rows.Err();
  return rows->rows.empty() ? 0 : CellInteger(rows->rows[0][0]);
}

Result<int64_t> ReleaseClaim(dao::Pool& pool, const std::string& token, int64_t message_id) {
  return Affected(Write(pool,
                        "update message set claimed_by=null, claim_expires_at=null"
                        " where id=? and claimed_by=?",
                        {message_id, token}));
}

Result<int64_t> ReleaseClaims(dao::Pool& pool, const std::string& token) {
  return Affected(Write(
      pool, "update message set claimed_by=null, claim_expires_at=null where claimed_by=?", {token}));
}

Result<std::map<DeliveryKey, DeliveryRecord>> LoadDeliveries(dao::Pool& pool,
                                                             const std::vector<int64_t>& message_ids) {
  std::map<DeliveryKey, DeliveryRecord> records;
  constexpr size_t kChunk = 1000;
  for (size_t start = 0; start < message_ids.size(); start += kChunk) {
    size_t end = std::min(message_ids.size(), start + kChunk);
    std::string sql =
        "select message_id, openid, push_no, state, attempts,"
        " state='retrying' and next_attempt_at>now(3) from delivery where message_id in (";
    std::vector<Value> args;
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      args.emplace_back(message_ids[i]);
    }
    sql += ")";
    auto rows = dao::detail::Select(pool, sql, args);
    if (!rows) return rows.Err();
    for (const auto& row : rows->rows) {
      records[{CellInteger(row[0]), CellText(row[1]), CellInteger(row[2])}] =
          DeliveryRecord{CellText(row[3]), CellInteger(row[4]), CellInteger(row[5]) != 0};
    }
  }
  return records;
}

pkg::util::MaybeError RecordAttempt(dao::Pool& pool, const AttemptRecord& a) {
  // Times come from the database's clock, as the due rules' do.
  auto done = Write(
      pool,
      "insert into delivery (message_id,openid,push_no,state,attempts,errcode,errmsg,platform_msgid,"
      "next_attempt_at,first_attempt_at,last_attempt_at)"
      " values (?,?,?,?,1,nullif(?,0),left(?,512),?,"
      "if(?='retrying',now(3) + interval ? minute,null),now(3),now(3))"
      " on duplicate key update state=values(state), attempts=attempts+1, errcode=values(errcode),"
      " errmsg=values(errmsg), platform_msgid=values(platform_msgid),"
      " next_attempt_at=values(next_attempt_at), last_attempt_at=values(last_attempt_at)",
      {a.message_id, a.openid, a.push_no, a.state, a.errcode, a.errmsg, a.msgid, a.state,
       a.retry_minutes});
  if (!done) return done.Err();
  return std::nullopt;
}

}  // namespace wxnotice::apiserver::service
