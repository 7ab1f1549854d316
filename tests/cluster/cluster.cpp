/*
 * Sets up the shared Galera test cluster from two environment variables, once per process. The
 * constructor builds the test database through node 1, then polls every other node until its
 * tables have arrived. Status reads go through a fresh session with two-second timeouts, so a
 * frozen or cut-off node gives nullopt and does not hang the test. Breaking and repairing nodes
 * goes either to the external control command or to a provider option set through an admin
 * session.
 */
#include "tests/cluster/cluster.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "apiserver/dao/dsn.h"
#include "tests/support/process.h"

namespace wxnotice::tests {
namespace {

// A null pointer, which getenv gives for an unset variable, is read as empty text, so the result
// is an empty list of words.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// One statement on a session of its own, with limits that a frozen node
// cannot stretch; the first column of the first row.
std::optional<std::string> QueryWithLimits(const apiserver::dao::Dsn& server, const std::string& sql) {
  // The answer is nullopt when init, connect or the query fails, when there is no result set or
  // row, or when the first column is NULL.
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) return std::nullopt;
  unsigned seconds = 2;
  // TCP is forced because the MariaDB client would otherwise reach the host "localhost" through a
  // local socket, not the port in the DSN.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &seconds);
  mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  std::optional<std::string> value;
  // Connects without a default database, so the SQL must name its schema, as the callers do.
  if (mysql_real_connect(mysql, server.Host().c_str(), server.user.c_str(), server.password.c_str(),
                         nullptr, server.Port(), nullptr, 0) &&
      mysql_real_query(mysql, sql.data(), sql.size()) == 0) {
    if (MYSQL_RES* result = mysql_store_result(mysql)) {
      MYSQL_ROW row = mysql_fetch_row(result);
      if (row && mysql_num_fields(result) > 0 && row[0]) value = row[0];
      mysql_free_result(result);
    }
  }
  mysql_close(mysql);
  return value;
}

// Each entry ends in "/" with no options, so "?parseTime=true" is added to make it a full DSN. A
// parse error throws, naming the variable.
apiserver::dao::Dsn Server(const std::string& text) {
  auto dsn = apiserver::dao::ParseDsn(text + "?parseTime=true");
  if (!dsn) throw std::runtime_error("WXNOTICE_TEST_GALERA: " + dsn.Err().Text());
  return *dsn;
}

}  // namespace

// The static local is set up only once, and without a data race. Later calls return the same
// Cluster, or nullptr if either variable was empty or unset.
Cluster* Cluster::Shared() {
  static std::unique_ptr<Cluster> shared = [] {
    auto servers = Words(std::getenv("WXNOTICE_TEST_GALERA"));
    auto control = Words(std::getenv("WXNOTICE_TEST_GALERA_CONTROL"));
    if (servers.empty() || control.empty()) return std::unique_ptr<Cluster>();
    return std::make_unique<Cluster>(servers, control);
  }();
  return shared.get();
}

Cluster::Cluster(std::vector<std::string> servers, std::vector<std::string> control)
    : servers_(std::move(servers)), control_(std::move(control)) {
  // Server throws on the first entry that cannot be parsed, before any database is created.
  for (const auto& server : servers_) addresses_.push_back(Server(server).addr);
  db_ = std::make_unique<TestDatabase>(servers_.front());
  // The tables reach the other nodes a moment after node 1 made them.
  for (size_t node = 2; node <= Size(); ++node) {
    bool there = WaitUntil(
        [&] {
          return QueryWithLimits(Server(servers_[node - 1]),
                                 "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" +
                                     db_->Name() + "' AND table_name = 'job_pause'") == "1";
        },
        std::chrono::seconds(30));
    if (!there) throw std::runtime_error("the test database did not reach node " + std::to_string(node));
  }
}

// Gives "user:password@tcp(host:port)/db?" followed by the options, using the test database's own
// user, not the server entry's user.
std::string Cluster::Dsn(size_t node, std::string_view options) const {
  return db_->User() + ":" + db_->Password() + "@tcp(" + Address(node) + ")/" + db_->Name() + "?" +
         std::string(options);
}

// at() throws for node 0 or a node above Size(). The variable name goes into the SQL as text.
std::optional<std::string> Cluster::Status(size_t node, const std::string& variable) const {
  return QueryWithLimits(Server(servers_.at(node - 1)),
                         "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '" +
                             variable + "'");
}

// All three must hold: local state 4, which is Galera's Synced, a Primary component, and a cluster
// size equal to the number of configured nodes. A node that gives no answer yields nullopt, which
// equals none of them, so it counts as not synced.
bool Cluster::Synced(size_t node) const {
  return Status(node, "WSREP_LOCAL_STATE") == "4" && Status(node, "WSREP_CLUSTER_STATUS") == "Primary" &&
         Status(node, "WSREP_CLUSTER_SIZE") == std::to_string(Size());
}

// The first word of control_ is the program and the rest are fixed arguments; the action and the
// node number go after them. A non-zero exit within three minutes records a non-fatal failure
// along with the command's stderr.
bool Cluster::Control(const std::string& action, size_t node) const {
  std::vector<std::string> args(control_.begin() + 1, control_.end());
  args.push_back(action);
  args.push_back(std::to_string(node));
  Process command(control_.front(), args);
  auto status = command.Wait(std::chrono::minutes(3));
  if (status != 0) {
    ADD_FAILURE() << "galera " << action << " " << node << ": " << command.Stderr();
    return false;
  }
  return true;
}

// Uses a full admin session without the two-second limits, and does not wait for the node's state
// to change; callers poll Status for that.
void Cluster::Isolate(size_t node, bool isolated) const {
  auto server = Server(servers_.at(node - 1));
  auto admin = AdminSession::Tcp(server.Host(), server.Port(), server.user, server.password);
  admin->Query(std::string("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=") +
               (isolated ? "1" : "0") + "'");
}

// Each poll checks every node in turn and stops at the first that is not synced.
bool Cluster::WaitWhole(std::chrono::seconds limit) const {
  return WaitUntil(
      [&] {
        for (size_t node = 1; node <= Size(); ++node) {
          if (!Synced(node)) return false;
        }
        return true;
      },
      limit);
}

}  // namespace wxnotice::tests
