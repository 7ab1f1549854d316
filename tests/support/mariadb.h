#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

struct st_mysql;

namespace wxnotice::tests {

// Tests that need the database skip with this text when there is none.
inline constexpr char kNoTestServer[] =
    "no test database: WXNOTICE_TEST_MYSQL is not set (scripts/test starts a private MariaDB "
    "and sets it)";

// A text row of an admin query; NULL is empty.
using TextRow = std::vector<std::optional<std::string>>;

// A plain client session for setting up and checking, outside the code
// under test. Throws std::runtime_error on any failure.
class AdminSession {
 public:
  // user/password over tcp (host:port), or root over a unix socket.
  static std::unique_ptr<AdminSession> Tcp(const std::string& host, unsigned port,
                                           const std::string& user, const std::string& password,
                                           const std::string& db = "");
  static std::unique_ptr<AdminSession> Socket(const std::string& socket_path);
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  // Runs one or more statements (separated by ";"), returning the rows of
  // the last one that has any.
  std::vector<TextRow> Query(const std::string& sql);
  // The first column of the first row.
  std::optional<std::string> Scalar(const std::string& sql);

 private:
  explicit AdminSession(st_mysql* mysql) : mysql_(mysql) {}
  st_mysql* mysql_;
};

// A database of its own for one test program, made from db/schema.sql on
// the server of WXNOTICE_TEST_MYSQL ("user:password@tcp(host:port)/"),
// with an account of its own whose password holds ':' and '@'. Dropped,
// with the account, when the object goes.
class TestDatabase {
 public:
  // The program's database, made on first use; nullptr when the variable
  // is absent (then skip with kNoTestServer).
  static TestDatabase* Shared();

  TestDatabase();
  // The same on the server of `server` ("user:password@tcp(host:port)/"),
  // such as the first node of a cluster.
  explicit TestDatabase(const std::string& server);
  ~TestDatabase();

  // "user:password@tcp(host:port)/db?" + options.
  std::string Dsn(std::string_view options = "parseTime=true") const;
  const std::string& Name() const { return name_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Host() const { return host_; }
  unsigned Port() const { return port_; }

  // Empties the tables the service writes (and resets their ids). The first call finds
  // the new database empty and sends nothing.
  void Truncate();
  // Statements in this database, as the suite's account.
  AdminSession& Admin() { return *admin_; }
  // Sessions that the database's own account has open on the server now.
  int64_t OpenSessions();

 private:
  std::string host_;
  unsigned port_ = 0;
  std::string name_, user_, password_;
  std::unique_ptr<AdminSession> admin_;
  bool used_ = false;
};

// A MariaDB server of the test's own (data and socket in a temporary
// folder, a free loopback port), for cases that stop and restart a server.
// Needs mariadb-install-db and mariadbd; Available() says whether they are.
class PrivateServer {
 public:
  static bool Available();
  // Installs the data folder, starts the server and makes the account
  // "wxnotice" with Password() and database "wxnotice" from the schema.
  PrivateServer();
  ~PrivateServer();

  // Starts the server (again) on the same port and folder; waits until it
  // answers.
  void Start();
  // Stops it by its pid and waits for it to end.
  void Stop();
  // Stops the process where it stands (SIGSTOP), and lets it go on.
  void Freeze();
  void Thaw();

  std::string Dsn(std::string_view options = "parseTime=true") const;
  unsigned Port() const { return port_; }
  // Its own for each server: a test that connects after Stop() cannot sign
  // in to another test's server that has since taken the port.
  std::string Password() const { return "private:pw@" + std::to_string(port_); }

 private:
  TempDir dir_;
  unsigned port_ = 0;
  std::unique_ptr<Process> server_;
};

// The text of db/schema.sql.
std::string SchemaSql();

}  // namespace wxnotice::tests
