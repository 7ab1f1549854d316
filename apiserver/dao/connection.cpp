#include "apiserver/dao/connection.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cerrno>
#include <mutex>

#include "apiserver/dao/statement.h"

namespace wxnotice::apiserver::dao {
namespace {

using pkg::util::Error;
using pkg::util::MaybeError;
using pkg::util::Result;

// The client library keeps process-wide state that must be set up once,
// before threads open connections.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors of a kept statement that a new prepare of its text cures: the
// server dropped the statement, or could not prepare it again itself after
// a change of the tables.
bool IsStaleStatement(unsigned number) {
  return number == ER_UNKNOWN_STMT_HANDLER || number == ER_NEED_REPREPARE;
}

// Server errors after which the session is gone as well. A result whose
// columns changed since the prepare leaves the session usable. A cluster
// node that is not part of the primary component refuses every statement
// (1047) until it has rejoined: its sessions are dropped, so that the next
// one opens where the cluster is whole.
bool EndsSession(unsigned number) {
  if (number == CR_NEW_STMT_METADATA) return false;
  return IsClientError(number) || number == ER_SERVER_SHUTDOWN ||
         number == ER_CONNECTION_KILLED || number == ER_UNKNOWN_COM_ERROR;
}

// The code of a server or client error: failures that say nothing about
// the request, only that the database cannot serve it now (the session is
// gone, the server is too busy, the transaction lost to another one: a
// deadlock, a lock wait, a cluster's certification or a commit refused
// while a node rejoins), a key already taken, or unknown.
pkg::util::ErrorCode CodeOf(unsigned number, bool timed_out) {
  using pkg::util::ErrorCode;
  if (timed_out) return ErrorCode::kDeadlineExceeded;
  if (EndsSession(number) || number == ER_CON_COUNT_ERROR) return ErrorCode::kUnavailable;
  switch (number) {
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_ERROR_DURING_COMMIT:
      return ErrorCode::kAborted;
    case ER_DUP_ENTRY:
      return ErrorCode::kAlreadyExists;
    default:
      return ErrorCode::kUnknown;
  }
}

}  // namespace

Connection::Connection(st_mysql* mysql, cctz::time_zone zone, std::string address)
    : mysql_(mysql), zone_(zone), address_(std::move(address)) {}

Connection::~Connection() { mysql_close(mysql_); }

Result<std::unique_ptr<Connection>> Connection::Open(const Dsn& dsn) {
  InitLibraryOnce();
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) return Error("mysql_init: out of memory");
  std::unique_ptr<Connection> conn(new Connection(mysql, dsn.loc, dsn.addr));

  bool tcp = dsn.net == "tcp";
  unsigned protocol = tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
  auto set_seconds = [&](mysql_option option, std::optional<std::chrono::seconds> value) {
    if (!value || value->count() <= 0) return;
    unsigned seconds = static_cast<unsigned>(value->count());
    mysql_optionsv(mysql, option, &seconds);
  };
  set_seconds(MYSQL_OPT_CONNECT_TIMEOUT, dsn.timeout);
  set_seconds(MYSQL_OPT_READ_TIMEOUT, dsn.read_timeout);
  set_seconds(MYSQL_OPT_WRITE_TIMEOUT, dsn.write_timeout);

  std::string host = tcp ? dsn.Host() : "localhost";
  unsigned long flags = dsn.client_found_rows ? CLIENT_FOUND_ROWS : 0;
  if (!mysql_real_connect(mysql, host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                          dsn.db_name.empty() ? nullptr : dsn.db_name.c_str(), tcp ? dsn.Port() : 0,
                          tcp ? nullptr : dsn.addr.c_str(), flags)) {
    // Whatever kept the session from opening, the database cannot be used.
    unsigned number = mysql_errno(mysql);
    return Error(FormatError(number, mysql_error(mysql)), pkg::util::ErrorCode::kUnavailable,
                 static_cast<int>(number));
  }
  // The handshake names a character set only; a collation of choice
  // takes one more statement.
  if (!dsn.collation.empty()) {
    if (auto err = conn->RunText("SET NAMES " + dsn.charset + " COLLATE " + dsn.collation)) {
      return *err;
    }
  }
  if (std::string set = dsn.SessionStatement(); !set.empty()) {
    if (auto err = conn->RunText(set)) return *err;
  }
  return conn;
}

Error Connection::ConnectionError() {
  int saved_errno = errno;
  unsigned number = mysql_errno(mysql_);
  return Failure(number, FormatError(number, mysql_error(mysql_)), saved_errno);
}

Error Connection::Failure(unsigned number, std::string text, int saved_errno) {
  if (EndsSession(number)) broken_ = true;
  // The client reports a read or write past its limit as a lost
  // connection; the socket's errno tells the two apart.
  bool timed_out = IsClientError(number) && saved_errno == ETIMEDOUT;
  if (timed_out) timed_out_ = true;
  return Error(std::move(text), CodeOf(number, timed_out), static_cast<int>(number));
}

MaybeError Connection::RunText(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return ConnectionError();
  // Transaction control and SET return no rows; drain anything that came.
  if (MYSQL_RES* result = mysql_store_result(mysql_)) mysql_free_result(result);
  return std::nullopt;
}

Error Connection::StatementError(const Statement& stmt) {
  int saved_errno = errno;
  return Failure(stmt.Errno(), stmt.ErrorText(), saved_errno);
}

Result<Statement*> Connection::Prepared(std::string_view sql) {
  if (auto found = by_sql_.find(sql); found != by_sql_.end()) {
    statements_.splice(statements_.begin(), statements_, found->second);
    return found->second->stmt.get();
  }
  auto stmt = std::make_unique<Statement>(mysql_, zone_);
  if (!stmt->Prepare(sql)) return StatementError(*stmt);
  if (statements_.size() >= kMaxStatements) {
    by_sql_.erase(statements_.back().sql);
    statements_.pop_back();
  }
  statements_.push_front(CachedStatement{std::string(sql), std::move(stmt)});
  by_sql_.emplace(statements_.front().sql, statements_.begin());
  return statements_.front().stmt.get();
}

void Connection::Forget(std::string_view sql) {
  auto found = by_sql_.find(sql);
  if (found == by_sql_.end()) return;
  auto entry = found->second;
  by_sql_.erase(found);
  statements_.erase(entry);  // closing drains a result left pending
}

Result<ExecResult> Connection::Exec(std::string_view sql, std::span<const Value> args) {
  for (int attempt = 1;; ++attempt) {
    auto stmt = Prepared(sql);
    if (!stmt) return stmt.Err();
    effect_sent_ = true;
    if ((*stmt)->Execute(args)) {
      ExecResult counts = (*stmt)->Counts();
      (*stmt)->FreeResult();
      return counts;
    }
    unsigned number = (*stmt)->Errno();
    if (number == CR_NEW_STMT_METADATA) {
      // It ran; only the columns of its result, which is not read, changed.
      ExecResult counts = (*stmt)->Counts();
      Forget(sql);
      return counts;
    }
    if (attempt == 1 && IsStaleStatement(number)) {  // the server did not run it
      Forget(sql);
      continue;
    }
    Error err = StatementError(**stmt);
    if (!broken_) (*stmt)->FreeResult();
    return err;
  }
}

Result<Rows> Connection::Query(std::string_view sql, std::span<const Value> args) {
  return QueryRows(sql, args, /*changes_data=*/false);
}

Result<Rows> Connection::QueryWrite(std::string_view sql, std::span<const Value> args) {
  return QueryRows(sql, args, /*changes_data=*/true);
}

Result<Rows> Connection::QueryRows(std::string_view sql, std::span<const Value> args,
                                   bool changes_data) {
  for (int attempt = 1;; ++attempt) {
    auto stmt = Prepared(sql);
    if (!stmt) return stmt.Err();
    if (changes_data) effect_sent_ = true;
    Rows rows;
    bool read = (*stmt)->Execute(args) && (*stmt)->ReadRows(rows);
    if (read) {
      (*stmt)->FreeResult();
      return rows;
    }
    unsigned number = (*stmt)->Errno();
    // A read changes nothing, so it may be repeated whatever happened; a
    // write only when the server did not run it.
    bool repeatable = IsStaleStatement(number) || (!changes_data && number == CR_NEW_STMT_METADATA);
    if (attempt == 1 && repeatable) {
      Forget(sql);
      continue;
    }
    Error err = StatementError(**stmt);
    if (!broken_) {
      // A write refused while it returned rows leaves its result set
      // unfinished, and the session hangs at the next statement unless
      // the statement is closed.
      if (changes_data) {
        Forget(sql);
      } else {
        (*stmt)->FreeResult();
      }
    }
    return err;
  }
}

Result<Rows> Connection::QueryText(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return ConnectionError();
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(mysql_),
                                                                  mysql_free_result);
  Rows rows;
  if (!result) {
    if (mysql_errno(mysql_) != 0) return ConnectionError();
    return rows;
  }
  unsigned count = mysql_num_fields(result.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  for (unsigned i = 0; i < count; ++i) rows.columns.emplace_back(fields[i].name, fields[i].name_length);
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<Cell> cells(count);
    for (unsigned i = 0; i < count; ++i) {
      if (row[i]) cells[i] = Value(std::string(row[i], lengths[i]));
    }
    rows.rows.push_back(std::move(cells));
  }
  return rows;
}

bool Connection::SupportsReturning() const {
  std::string_view info = mysql_get_server_info(mysql_);
  return info.find("MariaDB") != std::string_view::npos && mysql_get_server_version(mysql_) >= 100500;
}

MaybeError Connection::Begin() { return RunText("START TRANSACTION"); }

MaybeError Connection::Commit() {
  effect_sent_ = true;
  return RunText("COMMIT");
}

MaybeError Connection::Rollback() { return RunText("ROLLBACK"); }

MaybeError Connection::Ping() {
  if (mysql_ping(mysql_) != 0) return ConnectionError();
  return std::nullopt;
}

bool Connection::LooksAlive() const {
  if (broken_) return false;
  pollfd fd{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
  // An idle session receives nothing: readable means closed (or garbage).
  return poll(&fd, 1, 0) == 0;
}

}  // namespace wxnotice::apiserver::dao
