#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mariadb.h"

namespace wxnotice::tests {

// Cluster tests skip with this text when there is no cluster.
inline constexpr char kNoTestCluster[] =
    "no test cluster: WXNOTICE_TEST_GALERA is not set (scripts/test starts a private Galera "
    "cluster of three nodes and sets it)";

// The three-node Galera cluster of scripts/lib/galera.sh, from
//   WXNOTICE_TEST_GALERA: the nodes' servers, "user:password@tcp(host:port)/"
//     each, separated by blanks (node 1 first);
//   WXNOTICE_TEST_GALERA_CONTROL: the command that breaks and mends a node
//     ("<root>/scripts/galera test"; its action and node number follow).
// A database of the program's own is made through node 1; every node
// holds it.
class Cluster {
 public:
  // The program's cluster, nullptr when the variables are absent (then
  // skip with kNoTestCluster).
  static Cluster* Shared();

  Cluster(std::vector<std::string> servers, std::vector<std::string> control);

  // Nodes are numbered from 1.
  size_t Size() const { return addresses_.size(); }
  const std::string& Address(size_t node) const { return addresses_.at(node - 1); }
  // The program's database on node: "user:password@tcp(address)/db?" + options.
  std::string Dsn(size_t node, std::string_view options = "parseTime=true") const;
  TestDatabase& Db() { return *db_; }

  // A status variable of node on a session of its own with limits of two
  // seconds; nullopt when the node does not answer in time.
  std::optional<std::string> Status(size_t node, const std::string& variable) const;
  // Whether node says it is Synced in a primary component of every node.
  bool Synced(size_t node) const;
  // Runs one of the control command's actions (kill, freeze, thaw,
  // restart, wait-synced) on node; false when it failed.
  bool Control(const std::string& action, size_t node) const;
  // Sets node's provider option gmcast.isolate: 1 cuts it off the others
  // (it leaves the primary component), 0 lets it rejoin.
  void Isolate(size_t node, bool isolated) const;
  // Waits until every node is Synced again (after a test broke one).
  bool WaitWhole(std::chrono::seconds limit = std::chrono::seconds(120)) const;

 private:
  std::vector<std::string> servers_, addresses_, control_;
  std::unique_ptr<TestDatabase> db_;
};

// A test on the whole cluster: skipped when there is none, begun on empty
// tables with every node Synced, and not over until every node is Synced
// again, whatever the test broke.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = Cluster::Shared();
    if (!cluster_) GTEST_SKIP() << kNoTestCluster;
    ASSERT_TRUE(cluster_->WaitWhole()) << "the cluster is not whole before the test";
    cluster_->Db().Truncate();
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_TRUE(cluster_->WaitWhole()) << "the cluster did not become whole again";
    }
  }

  Cluster* cluster_ = nullptr;
};

// Waits until done() holds, asking every 100 ms; false when limit passes.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace wxnotice::tests
