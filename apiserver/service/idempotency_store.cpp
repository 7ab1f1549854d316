/*
 * Reads and writes the rows of idempotency_key through a connection the caller holds, or through
 * the pool for bulk cleanup. ClaimKey inserts a key's row with an empty response inside the
 * caller's transaction, and RecordAnswer later fills in that row's status, body and message.
 * FindKey reads a key's committed row and judges its expiry by the database's clock.
 * DropExpiredKey and DeleteExpiredKeys remove rows older than kKeyHours, using the same shared
 * condition.
 */
#include "apiserver/service/idempotency_store.h"

#include <string>
#include <vector>

#include "apiserver/dao/server_error.h"

namespace wxnotice::apiserver::service {

using dao::CellInteger;
using dao::CellText;
using dao::Value;
using pkg::util::Result;

namespace {

// With kKeyHours at 24 this becomes "created_at < now(3) - interval 24 hour". It serves both as a
// selected column and as a where condition.
const std::string kExpired = "created_at < now(3) - interval " + std::to_string(kKeyHours) + " hour";

}  // namespace

Result<int64_t> ClaimKey(dao::Connection& conn, const std::string& sys_name, const std::string& key,
                         const std::string& request_sha256) {
  std::vector<Value> args{sys_name, key, request_sha256};
  auto done = conn.Exec(
      "insert into idempotency_key (sys_name, idem_key, request_sha256, response) values (?,?,?,'')",
      args);
  // A duplicate-key error means a row of this key was committed first, so the result is 0. Every
  // other error is passed back as it came.
  if (!done) return dao::IsDuplicateKey(done.Err()) ? Result<int64_t>(0) : done.Err();
  return done->insert_id;
}

pkg::util::MaybeError RecordAnswer(dao::Connection& conn, int64_t id, const RecordedAnswer& answer,
                                   int64_t message_id) {
  std::vector<Value> args{answer.status, answer.body, message_id, id};
  auto done = conn.Exec(
      "update idempotency_key set status=?, response=?, message_id=? where id=?", args);
  return done.ErrorOrNone();
}

Result<std::optional<StoredKey>> FindKey(dao::Connection& conn, const std::string& sys_name,
                                         const std::string& key) {
  std::vector<Value> args{sys_name, key};
  // The condition, selected as a column, yields 1 or 0, which becomes StoredKey::expired.
  auto rows = conn.Query("select id, request_sha256, status, response, " + kExpired +
                             " from idempotency_key where sys_name=? and idem_key=?",
                         args);
  if (!rows) return rows.Err();
  if (rows->rows.empty()) return std::optional<StoredKey>();
  const auto& row = rows->rows.front();
  return std::optional<StoredKey>(StoredKey{CellInteger(row[0]), CellText(row[1]),
                                            RecordedAnswer{CellInteger(row[2]), CellText(row[3])},
                                            CellInteger(row[4]) != 0});
}

Result<int64_t> DropExpiredKey(dao::Connection& conn, int64_t id) {
  std::vector<Value> args{id};
  // The row is removed only if it is still expired when the delete runs. Otherwise the result is
  // 0.
  auto done = conn.Exec("delete from idempotency_key where id=? and " + kExpired, args);
  if (!done) return done.Err();
  return done->affected;
}

Result<int64_t> DeleteExpiredKeys(dao::Pool& pool, int64_t limit) {
  std::vector<Value> args{limit};
  auto done = pool.Run([&](dao::Connection& conn) {
    // Deleting oldest first with a limit keeps each statement's batch bounded.
    return conn.Exec("delete from idempotency_key where " + kExpired + " order by created_at limit ?",
                     args);
  });
  if (!done) return done.Err();
  return done->affected;
}

}  // namespace wxnotice::apiserver::service
