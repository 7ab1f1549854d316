/*
 * Test-side MariaDB helpers built on the C client. AdminSession wraps one connection and turns
 * statement results into text rows. TestDatabase uses it to make a database and account of the
 * program's own on the server named by WXNOTICE_TEST_MYSQL, and drops both on destruction.
 * PrivateServer installs and runs a mariadbd of its own in a temporary folder. Both load
 * db/schema.sql through SchemaSql. Client errors surface as std::runtime_error carrying the
 * client's message.
 */
#include "tests/support/mariadb.h"

#include <csignal>

#include <mysql.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "apiserver/dao/dsn.h"

namespace wxnotice::tests {
namespace {

// The text is what, a colon, and mysql_error of the handle, so it must be built before the handle
// is closed.
std::runtime_error Failure(MYSQL* mysql, const std::string& what) {
  return std::runtime_error(what + ": " + mysql_error(mysql));
}

MYSQL* Connect(const char* host, unsigned port, const char* user, const char* password,
               const char* db, const char* socket) {
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) throw std::runtime_error("mysql_init failed");
  // A socket path selects the Unix socket; otherwise TCP is forced, so the client does not turn a
  // host of "localhost" into a socket connection.
  unsigned protocol = socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // CLIENT_MULTI_STATEMENTS lets Query send several ';'-separated statements at once, which every
  // setup and teardown here relies on.
  if (!mysql_real_connect(mysql, host, user, password, db, port, socket, CLIENT_MULTI_STATEMENTS)) {
    auto error = Failure(mysql, "admin connect");
    mysql_close(mysql);
    throw error;
  }
  return mysql;
}

// Looks through PATH and then the fixed system folders, skipping empty entries; returns the first
// executable match, or "" when there is none.
std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::unique_ptr<AdminSession> AdminSession::Tcp(const std::string& host, unsigned port,
                                                const std::string& user,
                                                const std::string& password,
                                                const std::string& db) {
  // An empty db is passed as nullptr, so the connection selects no default database.
  return std::unique_ptr<AdminSession>(
      new AdminSession(Connect(host.c_str(), port, user.c_str(), password.c_str(),
                               db.empty() ? nullptr : db.c_str(), nullptr)));
}

std::unique_ptr<AdminSession> AdminSession::Socket(const std::string& socket_path) {
  // Root with no password; this relies on the socket authentication that PrivateServer installs.
  return std::unique_ptr<AdminSession>(
      new AdminSession(Connect("localhost", 0, "root", nullptr, nullptr, socket_path.c_str())));
}

AdminSession::~AdminSession() { mysql_close(mysql_); }

std::vector<TextRow> AdminSession::Query(const std::string& sql) {
  // The first statement's error is raised here; errors in later statements show up through
  // mysql_next_result.
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) throw Failure(mysql_, sql);
  std::vector<TextRow> last;
  while (true) {
    // A statement without a result set, such as CREATE, gives null with errno 0 and is passed
    // over.
    if (MYSQL_RES* result = mysql_store_result(mysql_)) {
      std::vector<TextRow> rows;
      unsigned count = mysql_num_fields(result);
      while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long* lengths = mysql_fetch_lengths(result);
        TextRow text(count);
        for (unsigned i = 0; i < count; ++i) {
          // NULL columns stay nullopt; the lengths keep values that hold zero bytes whole.
          if (row[i]) text[i] = std::string(row[i], lengths[i]);
        }
        rows.push_back(std::move(text));
      }
      mysql_free_result(result);
      // Replaced for each statement that returns a result set, even an empty one, so the latest
      // such statement wins.
      last = std::move(rows);
    } else if (mysql_errno(mysql_) != 0) {
      throw Failure(mysql_, sql);
    }
    int more = mysql_next_result(mysql_);
    // mysql_next_result gives 0 when more results follow, -1 when done, and a positive value when
    // a later statement failed after the earlier ones had run.
    if (more > 0) throw Failure(mysql_, sql);
    if (more < 0) break;
  }
  return last;
}

std::optional<std::string> AdminSession::Scalar(const std::string& sql) {
  auto rows = Query(sql);
  // Empty results and a NULL first value both come back as nullopt.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

std::string SchemaSql() {
  std::ifstream in(std::string(WXNOTICE_SOURCE_DIR) + "/db/schema.sql");
  if (!in) throw std::runtime_error("cannot read db/schema.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestDatabase* TestDatabase::Shared() {
  // Made on the first call and destroyed at program exit; its destructor then drops the database
  // and account.
  static std::unique_ptr<TestDatabase> shared =
      std::getenv("WXNOTICE_TEST_MYSQL") ? std::make_unique<TestDatabase>() : nullptr;
  return shared.get();
}

namespace {

// Whether a server accepts connections on the Unix socket at path.
bool UnixSocketAccepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero; a longer path cannot be addressed, so the answer
  // is false.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return accepted;
}

std::string SuiteServer() {
  const char* env = std::getenv("WXNOTICE_TEST_MYSQL");
  if (!env) throw std::runtime_error(kNoTestServer);
  return env;
}

}  // namespace

TestDatabase::TestDatabase() : TestDatabase(SuiteServer()) {}

TestDatabase::TestDatabase(const std::string& suite) {
  // Appends parseTime=true with ? or &: "u:p@tcp(h:3306)/" becomes
  // "u:p@tcp(h:3306)/?parseTime=true". Only the host, port, user and password are used afterwards.
  auto server = apiserver::dao::ParseDsn(
      suite + (suite.find('?') == std::string::npos ? "?" : "&") + "parseTime=true");
  if (!server) throw std::runtime_error("test server " + suite + ": " + server.Err().Text());
  host_ = server->Host();
  port_ = server->Port();

  static std::atomic<int> count{0};
  // The pid separates programs and the counter separates objects within one: the second object in
  // pid 4242 is wxt_4242_1.
  std::string id = std::to_string(getpid()) + "_" + std::to_string(count++);
  name_ = "wxt_" + id;
  user_ = "wxt_" + id;
  password_ = "p:w@" + id;  // what a data source name must carry intact
  // This first session has no default database, since the database does not exist yet.
  auto root = AdminSession::Tcp(host_, port_, server->user, server->password);
  root->Query("DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
              "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; DROP USER IF EXISTS " +
              Quote(user_) + "@'%'; CREATE USER " + Quote(user_) + "@'%' IDENTIFIED BY " +
              Quote(password_) + "; GRANT ALL PRIVILEGES ON `" + name_ + "`.* TO " + Quote(user_) +
              "@'%'");
  // This session selects the new database, so the unqualified schema statements create their
  // tables there.
  admin_ = AdminSession::Tcp(host_, port_, server->user, server->password, name_);
  admin_->Query(SchemaSql());
}

TestDatabase::~TestDatabase() {
  // Errors are swallowed so that the destructor never throws.
  try {
    admin_->Query("DROP DATABASE IF EXISTS `" + name_ + "`; DROP USER IF EXISTS " + Quote(user_) +
                  "@'%'");
  } catch (const std::exception&) {
    // the server may be gone already at the end of the run
  }
}

std::string TestDatabase::Dsn(std::string_view options) const {
  return user_ + ":" + password_ + "@tcp(" + host_ + ":" + std::to_string(port_) + ")/" + name_ +
         "?" + std::string(options);
}

void TestDatabase::Truncate() {
  // A new database is empty: the first case of a program needs no emptying.
  if (!used_) {
    used_ = true;
    return;
  }
  // TRUNCATE also resets AUTO_INCREMENT counters; all tables are emptied in one multi-statement
  // query.
  admin_->Query(
      "TRUNCATE TABLE `message`; TRUNCATE TABLE `message_type`; TRUNCATE TABLE "
      "`sys_pasture_url`; TRUNCATE TABLE `user`; TRUNCATE TABLE `delivery`; TRUNCATE TABLE "
      "`idempotency_key`; TRUNCATE TABLE `job_run`; TRUNCATE TABLE `operator_action`; TRUNCATE TABLE "
      "`wx_callback_seen`; TRUNCATE TABLE `admin_session_ended`; TRUNCATE TABLE `message_recipient`; TRUNCATE TABLE `job_pause`");
}

int64_t TestDatabase::OpenSessions() {
  auto n = admin_->Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = " +
                          Quote(user_));
  // A missing value counts as 0.
  return std::stoll(n.value_or("0"));
}

bool PrivateServer::Available() {
  return !FindProgram("mariadb-install-db").empty() && !FindProgram("mariadbd").empty();
}

PrivateServer::PrivateServer() {
  Process install(FindProgram("mariadb-install-db"),
                  {"--no-defaults", "--user=root", "--datadir=" + (dir_.Path() / "data").string(),
                   "--auth-root-authentication-method=socket", "--skip-test-db",
                   "--innodb-log-file-size=8M", "--innodb-buffer-pool-size=16M"});
  // An optional<int> without a value also differs from 0, so a timed-out install throws as well.
  auto status = install.Wait(std::chrono::minutes(2));
  if (status != 0) throw std::runtime_error("mariadb-install-db failed: " + install.Stderr());
  // A port found free may be taken by a test running beside this one
  // before the server binds it; the server then ends, and another is tried.
  for (int attempt = 1;; ++attempt) {
    // Each attempt takes a new port; the third failure is rethrown.
    port_ = static_cast<unsigned>(FreePort());
    try {
      Start();
      break;
    } catch (const std::runtime_error&) {
      if (attempt == 3) throw;
    }
  }
  // Start has returned only once this socket accepts connections.
  auto root = AdminSession::Socket((dir_.Path() / "mysqld.sock").string());
  // Password() depends on port_, so the account is made only after the final port is chosen.
  root->Query(
      "CREATE DATABASE wxnotice CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; "
      "CREATE USER 'wxnotice'@'%' IDENTIFIED BY " +
      Quote(Password()) + "; GRANT ALL PRIVILEGES ON wxnotice.* TO 'wxnotice'@'%'; USE wxnotice; " +
      SchemaSql());
}

PrivateServer::~PrivateServer() { Stop(); }

void PrivateServer::Start() {
  server_ = std::make_unique<Process>(
      FindProgram("mariadbd"),
      std::vector<std::string>{
          "--no-defaults", "--user=root", "--datadir=" + (dir_.Path() / "data").string(),
          "--socket=" + (dir_.Path() / "mysqld.sock").string(), "--port=" + std::to_string(port_),
          "--bind-address=127.0.0.1", "--skip-name-resolve",
          "--pid-file=" + (dir_.Path() / "mariadbd.pid").string(), "--innodb-log-file-size=8M",
          "--innodb-buffer-pool-size=16M"});
  // Its own socket answers once it listens: the port, perhaps answered by
  // another process, does not tell.
  const auto socket = (dir_.Path() / "mysqld.sock").string();
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!UnixSocketAccepts(socket)) {
    // The 50 ms wait is both the poll interval and the check for a server that ended early, for
    // example because its port was taken.
    if (server_->Wait(std::chrono::milliseconds(50))) {
      throw std::runtime_error("private mariadbd ended at its start: " + server_->Stderr());
    }
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("private mariadbd did not listen: " + server_->Stderr());
    }
  }
}

void PrivateServer::Stop() {
  Thaw();  // a stopped process would not take SIGTERM
  if (server_) server_->Stop();
  // With server_ empty, Freeze, Thaw and Stop do nothing, and Start can run again.
  server_.reset();
}

void PrivateServer::Freeze() {
  if (server_) server_->Signal(SIGSTOP);
}

void PrivateServer::Thaw() {
  if (server_) server_->Signal(SIGCONT);
}

std::string PrivateServer::Dsn(std::string_view options) const {
  // Same account and database that the constructor created.
  return "wxnotice:" + Password() + "@tcp(127.0.0.1:" + std::to_string(port_) + ")/wxnotice?" +
         std::string(options);
}

}  // namespace wxnotice::tests
