#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apiserver/dao/dsn.h"
#include "apiserver/dao/value.h"
#include "pkg/util/error.h"

struct st_mysql;  // MYSQL of <mysql.h>, kept out of the headers

namespace wxnotice::apiserver::dao {

class Statement;

// One open session with the server (MariaDB Connector/C). Not thread-safe:
// the pool hands it to one user at a time.
//
// Errors that the server reports read "Error <number>: <message>"; errors
// of the client itself (connection refused, connection lost) carry the
// client's own text. After a client error the connection is Broken() and
// must be thrown away. Each error carries a code from its number: the
// database cannot be reached or used now (no connection, lost, too busy:
// unavailable; a read or write past its limit: deadline exceeded), the
// transaction lost to another (aborted), a key already taken (already
// exists), anything else unknown.
//
// Statements are prepared once per session and kept, by their SQL text, up
// to kMaxStatements (the least recently used one is closed to make room);
// they go with the session. A kept statement that the server no longer
// knows or has to prepare again is prepared anew, once.
class Connection {
 public:
  static constexpr size_t kMaxStatements = 64;

  // Connects, sets the character set and the session variables of dsn,
  // within dsn's connect, read and write limits.
  static pkg::util::Result<std::unique_ptr<Connection>> Open(const Dsn& dsn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds args in order to sql's statement (prepared on first use) and runs
  // it; a result set that it returns is dropped unread.
  pkg::util::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args);
  // The same for a statement that returns rows; all rows are read.
  pkg::util::Result<Rows> Query(std::string_view sql, std::span<const Value> args);
  // The same for a write that returns rows (INSERT ... RETURNING).
  pkg::util::Result<Rows> QueryWrite(std::string_view sql, std::span<const Value> args);
  // A statement sent as text rather than prepared, its values read as
  // texts: for SHOW, which a Galera node answers even while it refuses
  // every other statement.
  pkg::util::Result<Rows> QueryText(std::string_view sql);
  // Whether the server answers INSERT ... RETURNING (MariaDB 10.5 and later).
  bool SupportsReturning() const;

  // Transaction control.
  pkg::util::MaybeError Begin();
  pkg::util::MaybeError Commit();
  pkg::util::MaybeError Rollback();
  // Ends the transaction under way without its changes; a session whose
  // transaction could not be ended is marked broken, so it is not lent again.
  void RollbackOrBreak() {
    if (!broken_ && Rollback()) broken_ = true;
  }
  // One round trip to the server.
  pkg::util::MaybeError Ping();

  // False when the server has closed the socket (restart, wait_timeout) or
  // sent something unasked: checked without a round trip.
  bool LooksAlive() const;
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // Whether a call failed because the server did not answer within the
  // read or write limit (the connection is then broken too).
  bool TimedOut() const { return timed_out_; }

  // Whether a statement that could change data has been sent since the
  // last StartAttempt: when not, a failed attempt may be repeated safely.
  void StartAttempt() { effect_sent_ = false; }
  bool EffectSent() const { return effect_sent_; }

  std::chrono::steady_clock::time_point OpenedAt() const { return opened_at_; }
  // The address it was opened to (the dsn's addr).
  const std::string& Address() const { return address_; }
  // Statements kept prepared now.
  size_t CachedStatements() const { return statements_.size(); }

 private:
  struct CachedStatement {
    std::string sql;
    std::unique_ptr<Statement> stmt;
  };

  Connection(st_mysql* mysql, cctz::time_zone zone, std::string address);
  pkg::util::MaybeError RunText(std::string_view sql);
  pkg::util::Result<Rows> QueryRows(std::string_view sql, std::span<const Value> args,
                                    bool changes_data);
  // The error of the connection's last call, noting whether it broke it.
  // Call it first thing after the failed call: it reads errno.
  pkg::util::Error ConnectionError();
  // The same for a failed call of stmt; read before the statement is used again.
  pkg::util::Error StatementError(const Statement& stmt);
  // Notes what the failure numbered `number` did to the session.
  pkg::util::Error Failure(unsigned number, std::string text, int saved_errno);
  // The kept statement of sql, else a newly prepared one that is kept.
  pkg::util::Result<Statement*> Prepared(std::string_view sql);
  // Closes the kept statement of sql, if any.
  void Forget(std::string_view sql);

  st_mysql* mysql_;
  cctz::time_zone zone_;
  std::string address_;
  // Most recently used first; the map's keys view the texts in the list.
  std::list<CachedStatement> statements_;
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> by_sql_;
  std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  bool broken_ = false;
  bool timed_out_ = false;
  bool effect_sent_ = false;
};

}  // namespace wxnotice::apiserver::dao
