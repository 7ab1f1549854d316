// The errors of a cluster that a caller may simply try again carry the
// server's number, and the predicates read it, whatever the text.
#include <gtest/gtest.h>

#include "apiserver/dao/connection.h"
#include "apiserver/dao/server_error.h"
#include "tests/cluster/cluster.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono;
using apiserver::dao::Connection;

// Gives plain dao Connections to a chosen node, so a test can hold two transactions at once on
// different nodes.
class ConflictTest : public ClusterTest {
 protected:
  // Failures are recorded as non-fatal expectations and the result is nullptr, so callers must
  // still check it before use.
  std::unique_ptr<Connection> Open(size_t node) {
    auto dsn = apiserver::dao::ParseDsn(cluster_->Dsn(node));
    EXPECT_TRUE(dsn.Ok());
    auto conn = Connection::Open(*dsn);
    EXPECT_TRUE(conn.Ok()) << conn.Err().Text();
    return conn.Ok() ? std::move(*conn) : nullptr;
  }
};

TEST_F(ConflictTest, WritesOfOneRowOnTwoNodesLoseCertificationAsAConflict) {
  cluster_->Db().Admin().Query(
      "insert into message_type (sys_name,pasture_id,service_id,template_id,push_limit) values ('farm',1,1,'T',0)");
  auto first = Open(1);
  auto second = Open(2);
  ASSERT_TRUE(first && second);
  const std::string bump = "update message_type set push_limit = push_limit + 1 where sys_name = 'farm'";
  // Begin and Commit return an error that is empty on success, so ASSERT_FALSE means the step went
  // through.
  ASSERT_FALSE(first->Begin());
  ASSERT_TRUE(first->Exec(bump, {}).Ok());
  ASSERT_FALSE(second->Begin());
  // Galera takes no row locks across nodes before commit, so this second update does not block,
  // unlike two sessions on one node.
  ASSERT_TRUE(second->Exec(bump, {}).Ok()) << "node 2 holds no lock of node 1's transaction";
  // Node 1 commits first, so its write set is certified first. Node 2's conflicting transaction is
  // then the one that must fail.
  ASSERT_FALSE(first->Commit());
  // Node 1's write reaches node 2 and wins: node 2's transaction is rolled
  // back, at its commit at the latest.
  auto lost = second->Commit();
  ASSERT_TRUE(lost.has_value()) << "both commits of one row went through";
  EXPECT_EQ(lost->Number(), 1213) << lost->Text();
  EXPECT_TRUE(apiserver::dao::IsConflict(*lost));
  EXPECT_TRUE(apiserver::dao::IsDeadlock(*lost));
  EXPECT_TRUE(lost->Unavailable()) << "a request that lost is answered as an outage, not as its own fault";
  // rfind with position 0 only matches at the start, so this checks that the text begins with
  // "Error 1213: ".
  EXPECT_EQ(lost->Text().rfind("Error 1213: ", 0), 0u) << lost->Text();
  // IsConflict must still find the number after the error is wrapped inside another error.
  pkg::util::Error wrapped("record", *lost);
  EXPECT_TRUE(apiserver::dao::IsConflict(wrapped)) << "the number survives wrapping";
  // A value of 1, not 2, shows that exactly one of the two increments was applied.
  EXPECT_EQ(cluster_->Db().Admin().Scalar("select push_limit from message_type"), "1");
}

// Node 3 is cut off with gmcast.isolate while a session stays open. The next statement on that
// session must fail with 1047, count as a conflict and an outage but not a deadlock, and leave the
// connection Broken.
TEST_F(ConflictTest, NodeOutsideThePrimaryComponentRefusesAsAConflictAndDropsTheSession) {
  auto conn = Open(3);
  ASSERT_TRUE(conn);
  // The first query succeeds while node 3 is whole, which shows the session works before the node
  // is isolated.
  ASSERT_TRUE(conn->Query("select count(*) from message", {}).Ok());
  cluster_->Isolate(3, true);
  ASSERT_TRUE(WaitUntil([&] { return cluster_->Status(3, "WSREP_CLUSTER_STATUS") == "non-Primary"; }, 30s));
  auto refused = conn->Query("select count(*) from message", {});
  // The isolation is undone before any assertion, so a failed ASSERT cannot leave node 3 cut off
  // for TearDown's WaitWhole.
  cluster_->Isolate(3, false);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Number(), 1047) << refused.Err().Text();
  EXPECT_TRUE(apiserver::dao::IsConflict(refused.Err()));
  EXPECT_FALSE(apiserver::dao::IsDeadlock(refused.Err()));
  EXPECT_TRUE(refused.Err().Unavailable());
  EXPECT_TRUE(conn->Broken()) << "a session on a node that refuses everything is not lent again";
}

}  // namespace
}  // namespace wxnotice::tests
