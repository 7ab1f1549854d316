#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

// The rows of table idempotency_key: the first answer to an Idempotency-Key
// of a system.
namespace wxnotice::apiserver::service {

// How long a key's first answer is replayed; older rows are expired.
inline constexpr int64_t kKeyHours = 24;

// An answer of the notice API as it went out: its status and body bytes.
struct RecordedAnswer {
  int64_t status = 0;
  std::string body;
};

// Inserts the key's row, its answer still empty, in the transaction conn
// holds open. The unique index on (sys_name, idem_key) decides between the
// requests of one key: while another transaction holds the key this waits
// for it to end. Returns the row's id, or 0 when a row of the key was
// committed first. Server errors come unwrapped (a deadlock is one).
pkg::util::Result<int64_t> ClaimKey(dao::Connection& conn, const std::string& sys_name,
                                    const std::string& key, const std::string& request_sha256);

// Writes the first answer, and the message it stored, into the claimed row.
pkg::util::MaybeError RecordAnswer(dao::Connection& conn, int64_t id, const RecordedAnswer& answer,
                                   int64_t message_id);

// A committed row of a key.
struct StoredKey {
  int64_t id = 0;
  std::string request_sha256;
  RecordedAnswer answer;
  bool expired = false;  // by the database's clock
};

// The key's row; nullopt when there is none.
pkg::util::Result<std::optional<StoredKey>> FindKey(dao::Connection& conn,
                                                    const std::string& sys_name,
                                                    const std::string& key);

// Removes the row id when it has expired; returns the rows removed.
pkg::util::Result<int64_t> DropExpiredKey(dao::Connection& conn, int64_t id);

// Removes up to limit expired rows, oldest first; returns how many.
pkg::util::Result<int64_t> DeleteExpiredKeys(dao::Pool& pool, int64_t limit);

}  // namespace wxnotice::apiserver::service
