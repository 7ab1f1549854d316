#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "apiserver/dao/dsn.h"
#include "apiserver/dao/value.h"
#include "pkg/util/error.h"

struct st_mysql;  // MYSQL of <mysql.h>, kept out of the headers

namespace wxnotice::apiserver::dao {

// One open session with the server (MariaDB Connector/C). Not thread-safe:
// the pool hands it to one user at a time.
//
// Errors that the server reports read "Error <number>: <message>"; errors
// of the client itself (connection refused, connection lost) carry the
// client's own text. After a client error the connection is Broken() and
// must be thrown away.
class Connection {
 public:
  // Connects, sets the character set and the session variables of dsn.
  static pkg::util::Result<std::unique_ptr<Connection>> Open(const Dsn& dsn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares sql, binds args in order and runs it.
  pkg::util::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args);
  // The same for a statement that returns rows; all rows are read.
  pkg::util::Result<Rows> Query(std::string_view sql, std::span<const Value> args);

  // Transaction control.
  pkg::util::MaybeError Begin();
  pkg::util::MaybeError Commit();
  pkg::util::MaybeError Rollback();
  // One round trip to the server.
  pkg::util::MaybeError Ping();

  // False when the server has closed the socket (restart, wait_timeout) or
  // sent something unasked: checked without a round trip.
  bool LooksAlive() const;
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // Whether a statement that could change data has been sent since the
  // last StartAttempt: when not, a failed attempt may be repeated safely.
  void StartAttempt() { effect_sent_ = false; }
  bool EffectSent() const { return effect_sent_; }

  std::chrono::steady_clock::time_point OpenedAt() const { return opened_at_; }

 private:
  Connection(st_mysql* mysql, cctz::time_zone zone);
  pkg::util::MaybeError RunText(std::string_view sql);
  // The error of the connection's last call, noting whether it broke it.
  pkg::util::Error ConnectionError();

  st_mysql* mysql_;
  cctz::time_zone zone_;
  std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  bool broken_ = false;
  bool effect_sent_ = false;
};

}  // namespace wxnotice::apiserver::dao
