/*
 * Moves operator retries through claim, finish and release in operator_action, with each run
 * marking its rows by its token. ClaimRetries stamps the pending, unleased rows in one update,
 * then reads back the rows that carry the token, together with their messages. FinishRetry writes
 * the outcome and clears the claim only while the token still holds the row. ReleaseRetries clears
 * the claims of the token's rows that are still pending. Every write goes through
 * WriteRetryingConflicts with the caller's on_conflict.
 */
#include "apiserver/service/retry_store.h"

#include <map>

#include "apiserver/dao/operations.h"
#include "apiserver/dao/record_columns.h"
#include "apiserver/service/lease.h"

namespace wxnotice::apiserver::service {

using dao::CellInteger;
using dao::CellText;
using dao::Value;
using pkg::util::Result;

Result<std::vector<RetryRequest>> ClaimRetries(dao::Pool& pool, const std::string& token,
                                               int64_t lease_seconds, const OnConflict& on_conflict) {
  auto claimed = WriteRetryingConflicts(pool,
                                        "update operator_action set claimed_by=?, claim_expires_at=now(3) + interval ? second"
                                        " where action='retry' and state='pending' and" + NotLeased(),
                                        {token, lease_seconds}, on_conflict);
  if (!claimed) return claimed.Err();
  // When the update claimed no row, both reads are skipped and an empty list is returned.
  if (claimed->affected == 0) return std::vector<RetryRequest>{};

  std::vector<Value> mine{token};
  // Both reads select by token, so every pending row carrying it is returned, not only those this
  // update stamped.
  auto actions = dao::Select(
      pool, "select id, message_id, openid, push_no from operator_action where claimed_by=? and state='pending' order by id",
      mine);
  if (!actions) return actions.Err();
  auto messages = dao::Select(
      pool,
      "select * from message where id in (select message_id from operator_action where claimed_by=? and state='pending')",
      mine);
  if (!messages) return messages.Err();
  auto records = dao::RowsToRecords<model::Message>(*messages);
  if (!records) return records.Err();
  std::map<int64_t, model::Message> by_id;
  for (auto& m : *records) by_id.emplace(m.ID, std::move(m));

  std::vector<RetryRequest> retries;
  for (const auto& row : actions->rows) {
    // Columns follow the select: 0 id, 1 message_id, 2 openid, 3 push_no.
    auto message = by_id.find(CellInteger(row[1]));
    if (message == by_id.end()) continue;  // a message that is gone has nothing to send
    retries.push_back({CellInteger(row[0]), CellText(row[2]), CellInteger(row[3]), message->second});
  }
  return retries;
}

pkg::util::MaybeError FinishRetry(dao::Pool& pool, const std::string& token, int64_t action_id,
                                  const std::string& state, int64_t errcode, const std::string& errmsg,
                                  const OnConflict& on_conflict) {
  // An errcode of 0 is stored as null and errmsg is cut to 512 characters. The claimed_by=?
  // condition turns the update into a no-op once another token holds the row, and that case is not
  // reported as an error.
  auto done = WriteRetryingConflicts(pool,
                                     "update operator_action set state=?, errcode=nullif(?,0), errmsg=left(?,512),"
                                     " done_at=now(3), claimed_by=null, claim_expires_at=null where id=? and claimed_by=?",
                                     {state, errcode, errmsg, action_id, token}, on_conflict);
  if (!done) return done.Err();
  return std::nullopt;
}

Result<int64_t> ReleaseRetries(dao::Pool& pool, const std::string& token, const OnConflict& on_conflict) {
  auto released = WriteRetryingConflicts(
      pool, "update operator_action set claimed_by=null, claim_expires_at=null where claimed_by=? and state='pending'",
      {token}, on_conflict);
  if (!released) return released.Err();
  // The count of rows whose claim was cleared.
  return released->affected;
}

}  // namespace wxnotice::apiserver::service
