#include "apiserver/service/delivery_store.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "apiserver/dao/operations.h"
#include "apiserver/dao/record_columns.h"
#include "apiserver/dao/server_error.h"
#include "apiserver/service/lease.h"
#include "apiserver/service/reminder_rules.h"

namespace wxnotice::apiserver::service {

using dao::CellInteger;
using dao::CellText;
using dao::Value;
using pkg::util::Result;

namespace {

// Pending, free, and its next check has come: the rows a run looks at.
const std::string kLookedAt = " m.status=0 and m.next_check_at<=now(3) and" + NotLeased("m.");

constexpr char kSameKeys[] =
    " m.sys_name=mt.sys_name and m.pasture_id=mt.pasture_id and m.service_id=mt.service_id";

// The index is named: while a change moves many rows, the optimizer's
// estimate of the range can be far off and make it read every row.
constexpr char kMessagesLookedAt[] = " message m force index (idx_message_next_check)";

}  // namespace

const std::string kDueJoin = std::string(kMessagesLookedAt) + " join message_type mt on" + kSameKeys;

const std::string kDueRule = DueRuleSql();

const std::string kDueWhere = std::string(" where") + kLookedAt + " and" + kDueRule;

namespace {

Result<int64_t> Affected(Result<dao::ExecResult> done) {
  if (!done) return done.Err();
  return done->affected;
}

// Still due and free when the claim takes it.
std::string StillDue() {
  return std::string(kLookedAt) + " and exists (select 1 from message_type mt where" + kSameKeys + " and" +
         kDueRule + ")";
}

}  // namespace

std::string CandidatesStatement(bool sliced) {
  return std::string("select m.id from") + kMessagesLookedAt + " where" + StillDue() +
         (sliced ? " and crc32(m.id) mod ?=?" : "") + " limit ?";
}

std::string ClaimStatement(int64_t ids) {
  std::string list = "?";
  for (int64_t i = 1; i < ids; ++i) list += ",?";
  return "update message m set m.claimed_by=?, m.claim_expires_at=now(3) + interval ? second where m.id in (" +
         list + ") and" + StillDue();
}

std::string AdvanceStatement() {
  // A row that is not due now is due at the earliest one millisecond on:
  // the bound always leaves the rows looked at.
  return std::string("update") + kMessagesLookedAt +
         " set m.next_check_at=greatest(message_next_check("
         "m.sys_name,m.pasture_id,m.service_id,m.created_at,m.updated_at,m.push_count,now(3)),"
         " now(3) + interval 1000 microsecond) where" +
         kLookedAt + " and not exists (select 1 from message_type mt where" + kSameKeys + " and" + kDueRule +
         ") limit ?";
}

Result<std::vector<model::Message>> ClaimDue(dao::Pool& pool, const std::string& claim,
                                             int64_t lease_seconds, int64_t limit, Slice slice,
                                             const OnConflict& on_conflict) {
  // The due rows are found by a plain read, which locks nothing, and taken
  // by their ids: the update locks only the rows it claims. An update that
  // looked for them itself would lock each row it passed over a moment,
  // and on a Galera node the other nodes' writes to those rows would abort
  // it. The row locks of the update decide between concurrent claims: a
  // row that another claim took meanwhile no longer meets the lease
  // condition when the update checks it. On Galera the loser of two nodes'
  // claims fails certification instead, and tries again.
  // The update binds one placeholder per id; the server takes at most
  // 65,535 in one statement.
  limit = std::min(limit, kMaxClaimBatch);
  std::vector<Value> candidate_args;
  if (slice.count > 1) {
    candidate_args.emplace_back(slice.count);
    candidate_args.emplace_back(slice.index);
  }
  candidate_args.emplace_back(limit);
  for (;;) {
    auto candidates = dao::Select(pool, CandidatesStatement(slice.count > 1), candidate_args);
    if (!candidates) return candidates.Err();
    if (candidates->rows.empty()) return std::vector<model::Message>{};
    // Always `limit` ids, the missing ones 0 (no message has it), so that
    // one prepared statement serves every claim.
    std::vector<Value> claim_args{claim, lease_seconds};
    for (const auto& row : candidates->rows) claim_args.emplace_back(CellInteger(row[0]));
    claim_args.resize(2 + static_cast<size_t>(limit), Value{int64_t{0}});
    auto claimed = WriteRetryingConflicts(pool, ClaimStatement(limit), std::move(claim_args), on_conflict);
    if (!claimed) return claimed.Err();
    if (claimed->affected > 0) break;
    // Other claims took every row read, so they got on with the work:
    // read again what is still due.
    if (on_conflict) on_conflict();
  }
  std::vector<Value> args{claim};
  auto rows = dao::Select(pool, "select * from message where claimed_by=? order by id", args);
  if (!rows) return rows.Err();
  return dao::RowsToRecords<model::Message>(*rows);
}

Result<int64_t> AdvanceNextChecks(dao::Pool& pool, int64_t batch, const OnConflict& on_conflict) {
  // Every row moved leaves the rows looked at, so the loop ends.
  const std::string sql = AdvanceStatement();
  int64_t total = 0;
  for (;;) {
    auto moved = WriteFewRetryingConflicts(pool, sql, {batch}, on_conflict);
    if (!moved) return moved.Err();
    total += moved->affected;
    if (moved->affected < batch) return total;
  }
}

pkg::util::MaybeError RecordPush(dao::Pool& pool, const PushRecord& push, const OnConflict& on_conflict) {
  std::vector<std::string> columns;
  std::vector<Value> args;
  if (push.finished && !push.claim.empty()) {
    // The expiry first: it reads the claim as it was.
    columns.emplace_back("claim_expires_at=if(claimed_by=?, null, claim_expires_at)");
    columns.emplace_back("claimed_by=if(claimed_by=?, null, claimed_by)");
    args.emplace_back(push.claim);
    args.emplace_back(push.claim);
  }
  if (push.push_count) {
    columns.emplace_back("push_count=?");
    args.emplace_back(*push.push_count);
  }
  if (push.finished) columns.emplace_back("status=1");
  if (push.updated_at) {
    columns.emplace_back("updated_at=?");
    args.emplace_back(*push.updated_at);
  }
  if (columns.empty()) return std::nullopt;
  if (!push.finished && push.push_count && push.updated_at) {
    columns.emplace_back(
        "next_check_at=message_next_check(sys_name,pasture_id,service_id,created_at,?,?,now(3))");
    args.emplace_back(*push.updated_at);
    args.emplace_back(*push.push_count);
  }
  std::string sql = "update message set ";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
  sql += " where id=?";
  args.emplace_back(push.message_id);
  auto done = WriteRetryingConflicts(pool, sql, std::move(args), on_conflict);
  if (!done) return done.Err();
  return std::nullopt;
}

Result<int64_t> CountLapsedClaims(dao::Pool& pool) {
  auto rows = dao::Select(
      pool, "select count(*) from message force index (idx_message_next_check)"
      " where status=0 and next_check_at<=now(3) and claim_expires_at<=now(3)", {});
  if (!rows) return rows.Err();
  return rows->rows.empty() ? 0 : CellInteger(rows->rows[0][0]);
}

std::string ClaimOfRun(const std::string& run, int64_t number) { return run + "/" + std::to_string(number); }

namespace {

// The claims of a run sort between its token followed by "/" and followed
// by "0", the character after "/": a range of the claims' index.
constexpr char kClaimsOfRun[] = " claimed_by>=concat(?,'/') and claimed_by<concat(?,'0')";

}  // namespace

Result<int64_t> ReleaseClaims(dao::Pool& pool, const std::string& run, const OnConflict& on_conflict) {
  return Affected(WriteRetryingConflicts(pool,
                        std::string("update message set claimed_by=null, claim_expires_at=null where") +
                            kClaimsOfRun,
                        {run, run}, on_conflict));
}

Result<std::optional<std::chrono::milliseconds>> FirstLapseOfOthers(dao::Pool& pool, const std::string& run) {
  std::vector<Value> args{run, run};
  auto rows = dao::Select(
      pool,
      std::string("select timestampdiff(microsecond, now(3), min(claim_expires_at)) div 1000"
                  " from message force index (idx_message_next_check)"
                  " where status=0 and next_check_at<=now(3) and claim_expires_at>now(3) and not (") +
          kClaimsOfRun + ")",
      args);
  if (!rows) return rows.Err();
  if (rows->rows.empty() || !rows->rows[0][0]) return std::optional<std::chrono::milliseconds>{};
  return std::optional(std::chrono::milliseconds(CellInteger(rows->rows[0][0])));
}

Result<int64_t> RenewClaims(dao::Pool& pool, const std::string& run, int64_t lease_seconds,
                            const OnConflict& on_conflict) {
  auto messages = WriteRetryingConflicts(pool,
                        std::string("update message set claim_expires_at=now(3) + interval ? second where") +
                            kClaimsOfRun,
                        {lease_seconds, run, run}, on_conflict);
  if (!messages) return messages.Err();
  auto retries = WriteRetryingConflicts(pool,
                       "update operator_action set claim_expires_at=now(3) + interval ? second"
                       " where claimed_by=? and state='pending'",
                       {lease_seconds, run}, on_conflict);
  if (!retries) return retries.Err();
  return messages->affected + retries->affected;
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
    auto rows = dao::Select(pool, sql, args);
    if (!rows) return rows.Err();
    for (const auto& row : rows->rows) {
      records[{CellInteger(row[0]), CellText(row[1]), CellInteger(row[2])}] =
          DeliveryRecord{CellText(row[3]), CellInteger(row[4]), CellInteger(row[5]) != 0};
    }
  }
  return records;
}

pkg::util::MaybeError RecordAttempt(dao::Pool& pool, const AttemptRecord& a, const OnConflict& on_conflict) {
  // Times come from the database's clock, as the due rules' do.
  auto done = WriteRetryingConflicts(
      pool,
      "insert into delivery (message_id,openid,push_no,state,attempts,errcode,errmsg,platform_msgid,"
      "next_attempt_at,first_attempt_at,last_attempt_at)"
      " values (?,?,?,?,1,nullif(?,0),left(?,512),?,"
      "if(?='retrying',now(3) + interval ? minute,null),now(3),now(3))"
      " on duplicate key update state=values(state), attempts=attempts+1, errcode=values(errcode),"
      " errmsg=values(errmsg), platform_msgid=values(platform_msgid),"
      " next_attempt_at=values(next_attempt_at), last_attempt_at=values(last_attempt_at)",
      {a.message_id, a.openid, a.push_no, a.state, a.errcode, a.errmsg, a.msgid, a.state,
       a.retry_minutes},
      on_conflict);
  if (!done) return done.Err();
  return std::nullopt;
}

}  // namespace wxnotice::apiserver::service
