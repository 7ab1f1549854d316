// Two instances of the real service share a firing on the cluster when one
// of them is killed mid-run and the node of the other dies: nothing is
// sent twice, nothing is lost, the surviving instance moves to another
// node within seconds, and what the dead run held is sent at the next
// firing.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include "tests/cluster/cluster.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/simulator.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

class JobFaultTest : public ClusterTest {
 protected:
  // An instance on node's address, then the others in `addresses`.
  std::unique_ptr<ServiceUnderTest> Start(const std::string& name, size_t node,
                                          std::initializer_list<size_t> addresses) {
    ServiceUnderTest::Options options;
    options.dsn = cluster_->Dsn(node);
    options.db_keys = "active = 8\nidle = 4\nacquire_timeout = 2\n";
    if (addresses.size() > 0) {
      std::string list;
      for (size_t other : addresses) list += (list.empty() ? "\"" : ", \"") + cluster_->Address(other) + "\"";
      options.db_keys += "addresses = [" + list + "]\n";
    }
    options.extra_tables =
        "[job]\ninstance_id = \"" + name + "\"\nconcurrency = 4\nclaim_batch = 10\nperiod = 10\nlease = 10\n";
    return std::make_unique<ServiceUnderTest>(cluster_->Db(), sim_, options);
  }
  static bool Ready(const ServiceUnderTest& service) {
    return HttpRequest("GET", service.Base() + "/readyz").status == 200;
  }
  int64_t Delivered() { return sim_.Stats()["delivered"].get<int64_t>(); }

  Simulator sim_;
};

TEST_F(JobFaultTest, AnInstanceAndANodeKilledMidRunLoseNothingAndSendNothingTwice) {
  constexpr int kMessages = 240;
  auto& admin = cluster_->Db().Admin();
  admin.Query("insert into message_type (sys_name,pasture_id,service_id,template_id,remind_type) "
              "values ('farm',12,5,'T1',1)");
  admin.Query("insert into message (sys_name,pasture_id,service_id,msg_content,target,created_at,updated_at) "
              "select 'farm',12,5,'{\"data\":{},\"template_id\":\"T1\"}',concat('[\"u',seq,'\"]'),"
              "now() - interval 1 hour,now() - interval 1 hour from seq_1_to_" + std::to_string(kMessages));
  sim_.SetLatency(200);  // a run of each instance lasts several seconds

  auto doomed = Start("doomed", 1, {});
  auto survivor = Start("survivor", 2, {2, 3, 1});
  ASSERT_TRUE(WaitUntil([&] { return Ready(*doomed) && Ready(*survivor); }, 30s));
  // Both fire within the period of 10 s.
  ASSERT_TRUE(WaitUntil([&] { return Delivered() >= 20; }, 30s)) << "no firing";
  doomed->Proc().Signal(SIGKILL);
  ASSERT_TRUE(cluster_->Control("kill", 2));
  auto killed = Clock::now();
  int64_t sent_before = Delivered();
  ASSERT_LT(sent_before, kMessages) << "the firing ended before the faults; give it more work";

  EXPECT_TRUE(WaitUntil([&] { return Ready(*survivor); }, 10s)) << "not ready on another node within 10 s";
  std::cout << "survivor ready " << duration_cast<milliseconds>(Clock::now() - killed).count()
            << " ms after its node was killed\n";

  // The doomed instance's claims lapse within the lease of 10 s, and a
  // firing of the survivor comes every 10 s.
  bool all_sent = WaitUntil([&] { return Delivered() >= kMessages; }, 60s);
  std::cout << sent_before << " sent before the faults, all " << kMessages << " "
            << duration_cast<seconds>(Clock::now() - killed).count() << " s after them\n";
  EXPECT_TRUE(all_sent) << Delivered() << " of " << kMessages << " sent by the firing after the faults";
  EXPECT_TRUE(WaitUntil(
      [&] { return admin.Scalar("select count(*) from message where status=1 and claimed_by is null") ==
                   std::to_string(kMessages); },
      20s))
      << admin.Scalar("select group_concat(concat(id,':',status,':',ifnull(claimed_by,'-'))) from message "
                      "where status<>1 or claimed_by is not null")
             .value_or("");
  auto duplicates = sim_.Duplicates();
  EXPECT_TRUE(duplicates["repeated"].empty()) << duplicates.dump();
  std::cout << duplicates["suppressed"].size() << " sends in flight at the faults repeated and suppressed\n";
  EXPECT_EQ(admin.Scalar("select count(*) from job_run where instance='survivor' and failed>0"), "0");

  survivor.reset();
  ASSERT_TRUE(cluster_->Control("restart", 2));
}

}  // namespace
}  // namespace wxnotice::tests
