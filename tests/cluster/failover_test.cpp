// Instances of the real service on the three-node cluster while nodes
// die, freeze and leave the primary component: readiness follows the
// node's state, and an instance with several addresses moves to a node
// that works.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/cluster/cluster.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/simulator.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

constexpr char kSynced[] = R"("cluster":{"ready":true,"state":"Synced","status":"Primary"})";

class FailoverTest : public ClusterTest {
 protected:
  // The service on `dsn`, with [db] keys besides it.
  std::unique_ptr<ServiceUnderTest> Start(const std::string& dsn, const std::string& db_keys = "") {
    ServiceUnderTest::Options options;
    options.dsn = dsn;
    options.db_keys = "active = 8\nidle = 4\nacquire_timeout = 2\n" + db_keys;
    return std::make_unique<ServiceUnderTest>(cluster_->Db(), sim_, options);
  }
  static HttpResponse Ready(const ServiceUnderTest& service) {
    return HttpRequest("GET", service.Base() + "/readyz");
  }
  static bool WaitReady(const ServiceUnderTest& service, milliseconds limit) {
    return WaitUntil([&] { return Ready(service).status == 200; }, limit);
  }
  // Addresses in the order given, as the [db] key.
  std::string Addresses(std::initializer_list<size_t> nodes) const {
    std::string list = "addresses = [";
    for (size_t node : nodes) list += (list.back() == '[' ? "\"" : ", \"") + cluster_->Address(node) + "\"";
    return list + "]\n";
  }
  void AddType() {
    cluster_->Db().Admin().Query(
        "insert into message_type (sys_name,pasture_id,service_id,template_id,remind_type,delay_time) "
        "values ('farm',12,5,'T1',2,100000)");
  }

  Simulator sim_;
};

// Posts against one service, counting each answer, until stopped.
class Traffic {
 public:
  explicit Traffic(const ServiceUnderTest& service) : base_(service.Base()) {
    thread_ = std::jthread([this](std::stop_token stop) { Post(stop); });
  }
  // The ids answered 200, and how many posts got another answer.
  std::set<int64_t> Stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  int64_t Refused() const { return refused_; }
  // The time of the last post answered 200.
  Clock::time_point LastStored() {
    std::lock_guard lock(mu_);
    return last_stored_;
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Post(std::stop_token stop) {
    const std::string body =
        R"({"service_id":5,"sys_name":"farm","pasture_id":12,"keys":["first"],"content":[{"value":"v"}],"target":["o1"]})";
    while (!stop.stop_requested()) {
      auto answer = HttpRequest("POST", base_ + "/notice/message", body, {"Content-Type: application/json"});
      if (answer.status == 200) {
        auto id = nlohmann::json::parse(answer.body)["data"]["id"].get<int64_t>();
        std::lock_guard lock(mu_);
        stored_.insert(id);
        last_stored_ = Clock::now();
      } else {
        ++refused_;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string base_;
  std::mutex mu_;
  std::set<int64_t> stored_;
  Clock::time_point last_stored_;
  std::atomic<int64_t> refused_{0};
  std::jthread thread_;
};

TEST_F(FailoverTest, ReadinessNamesTheNodesStateAndFollowsItsPrimaryComponent) {
  auto service = Start(cluster_->Dsn(3));
  ASSERT_TRUE(WaitReady(*service, 20s));
  EXPECT_NE(Ready(*service).body.find(kSynced), std::string::npos) << Ready(*service).body;

  cluster_->Isolate(3, true);
  std::string refused;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto answer = Ready(*service);
        if (answer.status == 503 && answer.body.find("non-Primary") != std::string::npos) refused = answer.body;
        return !refused.empty();
      },
      30s))
      << "an isolated node stays ready: " << Ready(*service).body;
  EXPECT_EQ(refused,
            R"({"status":"not ready","database":"ok","cluster":{"ready":false,"state":"Initialized","status":"non-Primary"},"scheduler":"ok","draining":false})");

  cluster_->Isolate(3, false);
  // Ready again only once the node itself says it is Synced.
  ASSERT_TRUE(WaitUntil(
      [&] {
        bool ready = Ready(*service).status == 200;
        if (ready) {
          EXPECT_TRUE(cluster_->Synced(3)) << "ready while the node is not Synced";
        }
        return ready;
      },
      60s));
}

TEST_F(FailoverTest, FrozenNodeIsNotReadyUntilItIsSyncedAgain) {
  auto service = Start(cluster_->Dsn(3));
  ASSERT_TRUE(WaitReady(*service, 20s));
  ASSERT_TRUE(cluster_->Control("freeze", 3));
  // Long enough for the others to evict it (Galera's inactive limit is 15 s).
  auto thaw_at = Clock::now() + 20s;
  while (Clock::now() < thaw_at) {
    EXPECT_EQ(Ready(*service).status, 503) << "ready while its node is frozen";
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(cluster_->Control("thaw", 3));
  // Once let go, the node says for a few seconds that it is still Synced
  // in the primary component, then learns it was evicted, rejoins and
  // catches up. The instance is ready only at the end of that.
  auto thawed = Clock::now();
  std::set<std::string> answers;
  bool ready = WaitUntil(
      [&] {
        auto answer = Ready(*service);
        if (answer.status != 200) {
          answers.insert(answer.body);
          return false;
        }
        EXPECT_TRUE(cluster_->Synced(3)) << "ready while the node is not Synced: " << answer.body;
        return true;
      },
      90s);
  ASSERT_TRUE(ready) << "not ready 90 s after the thaw";
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.find(kSynced), std::string::npos) << "not ready while Synced: " << answer;
  }
  std::cout << "ready " << duration_cast<milliseconds>(Clock::now() - thawed).count()
            << " ms after the thaw; answers meanwhile:\n";
  for (const auto& answer : answers) std::cout << "  " << answer << "\n";
}

TEST_F(FailoverTest, InstanceWhoseNodeIsKilledServesFromAnotherWithin10s) {
  AddType();
  auto service = Start(cluster_->Dsn(2), Addresses({2, 1, 3}));
  ASSERT_TRUE(WaitReady(*service, 20s));
  Traffic traffic(*service);
  ASSERT_TRUE(WaitUntil([&] { return traffic.Stored().size() >= 20; }, 20s));

  ASSERT_TRUE(cluster_->Control("kill", 2));
  auto killed = Clock::now();
  bool ready = WaitUntil(
      [&] { return Ready(*service).status == 200 && traffic.LastStored() > killed + 100ms; }, 10s);
  auto back = duration_cast<milliseconds>(Clock::now() - killed);
  EXPECT_TRUE(ready) << "not ready and storing again within 10 s: " << Ready(*service).body;
  std::cout << "ready and storing again " << back.count() << " ms after the kill\n";
  std::this_thread::sleep_for(1s);
  traffic.Stop();
  EXPECT_TRUE(service->Proc().WaitForOutput("database: node " + cluster_->Address(2) + " is not ready", 1s))
      << service->Proc().Stdout();

  // Every post answered 200 is stored, whichever node took it.
  auto stored = traffic.Stored();
  auto rows = cluster_->Db().Admin().Query("select id from message");
  std::set<int64_t> ids;
  for (const auto& row : rows) ids.insert(std::stoll(*row[0]));
  for (int64_t id : stored) EXPECT_TRUE(ids.contains(id)) << "post answered " << id << " is lost";
  std::cout << stored.size() << " posts stored, " << traffic.Refused() << " refused\n";

  ASSERT_TRUE(cluster_->Control("restart", 2));
}

TEST_F(FailoverTest, ConnectionsLeaveANodeThatLeavesThePrimaryComponent) {
  AddType();
  auto service = Start(cluster_->Dsn(3), Addresses({3, 1, 2}));
  ASSERT_TRUE(WaitReady(*service, 20s));
  Traffic traffic(*service);
  ASSERT_TRUE(WaitUntil([&] { return traffic.Stored().size() >= 20; }, 20s));

  cluster_->Isolate(3, true);
  ASSERT_TRUE(WaitUntil([&] { return cluster_->Status(3, "WSREP_CLUSTER_STATUS") == "non-Primary"; }, 30s));
  auto cut_off = Clock::now();
  // Kept connections to node 3 refuse every statement now: they must go.
  EXPECT_TRUE(WaitUntil([&] { return traffic.LastStored() > cut_off + 100ms; }, 10s))
      << "no post stored since the node left the primary component";
  EXPECT_EQ(Ready(*service).status, 200) << Ready(*service).body;
  traffic.Stop();
  cluster_->Isolate(3, false);
}

}  // namespace
}  // namespace wxnotice::tests
