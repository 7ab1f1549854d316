/*
 * Keeps a table of handled callbacks so that each platform message is handled once across
 * instances. A claim inserts a row and lets the table's unique keys decide. On a duplicate, it
 * reads the rows sharing either key to tell a repeat from a replayed signature. The claimant later
 * writes its reply into the row or deletes it, a repeat polls the row for that reply, and old rows
 * are removed in bounded batches.
 */
#include "apiserver/service/callback_seen.h"

#include <vector>

#include "apiserver/dao/server_error.h"

namespace wxnotice::apiserver::service {

using dao::CellText;
using dao::Value;
using pkg::util::Result;

Result<SeenCallback> ClaimCallback(dao::Pool& pool, const std::string& message_key,
                                   const std::string& signature_key) {
  std::vector<Value> args{message_key, signature_key};
  auto done = pool.Run([&](dao::Connection& conn) {
    return conn.Exec("insert into wx_callback_seen (message_key, signature_key) values (?,?)", args);
  });
  if (done) return SeenCallback{SeenCallback::Kind::kFirst, static_cast<int64_t>(done->insert_id), {}};
  // Any failure other than a unique-key clash is returned as it is; a clash means an earlier row
  // holds this message key, this signature key, or both.
  if (!dao::IsDuplicateKey(done.Err())) return done.Err();
  auto rows = pool.Run([&](dao::Connection& conn) {
    return conn.Query(
        "select message_key, reply from wx_callback_seen where message_key=? or signature_key=?", args);
  });
  if (!rows) return rows.Err();
  SeenCallback seen{SeenCallback::Kind::kFirst, 0, {}};
  for (const auto& row : rows->rows) {
    // A row with another message key can only have matched on the signature, so that signature
    // came with a different message; this outranks any repeat row.
    if (CellText(row[0]) != message_key) return SeenCallback{SeenCallback::Kind::kReplayed, 0, {}};
    seen.kind = SeenCallback::Kind::kRepeat;
    if (row[1]) seen.reply = CellText(row[1]);
  }
  return seen;
}

Result<SeenCallback> FindCallback(dao::Pool& pool, const std::string& message_key) {
  std::vector<Value> args{message_key};
  auto rows = pool.Run([&](dao::Connection& conn) {
    return conn.Query("select reply from wx_callback_seen where message_key=?", args);
  });
  if (!rows) return rows.Err();
  // No row means the claimant removed it; a kFirst result ends a caller's wait on kRepeat.
  if (rows->rows.empty()) return SeenCallback{SeenCallback::Kind::kFirst, 0, {}};
  SeenCallback seen{SeenCallback::Kind::kRepeat, 0, {}};
  if (rows->rows[0][0]) seen.reply = CellText(rows->rows[0][0]);
  return seen;
}

pkg::util::MaybeError RecordCallbackReply(dao::Pool& pool, int64_t id, const std::string& reply) {
  std::vector<Value> args{reply, id};
  return pool
      .Run([&](dao::Connection& conn) {
        return conn.Exec("update wx_callback_seen set reply=? where id=?", args);
      })
      .ErrorOrNone();
}

pkg::util::MaybeError ForgetCallback(dao::Pool& pool, int64_t id) {
  std::vector<Value> args{id};
  return pool
      .Run([&](dao::Connection& conn) { return conn.Exec("delete from wx_callback_seen where id=?", args); })
      .ErrorOrNone();
}

Result<int64_t> DeleteOldCallbacks(dao::Pool& pool, int64_t keep_seconds, int64_t limit) {
  std::vector<Value> args{keep_seconds, limit};
  auto done = pool.Run([&](dao::Connection& conn) {
    return conn.Exec(
        "delete from wx_callback_seen where created_at < now(3) - interval ? second "
        "order by created_at limit ?",
        args);
  });
  if (!done) return done.Err();
  return done->affected;
}

}  // namespace wxnotice::apiserver::service
