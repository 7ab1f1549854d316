// The platform's daily quota met by one instance pauses the reminder job
// of every instance, each on its own node of the cluster, until the next
// hour. The clocks are frozen: the service's through the test clock, the
// database's through each session's `timestamp`.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <prometheus/registry.h>

#include "apiserver/service/message_types.h"
#include "apiserver/service/reminders.h"
#include "middleware/notice/notice.h"
#include "pkg/log/log.h"
#include "pkg/util/time.h"
#include "tests/cluster/cluster.h"
#include "tests/support/simulator.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono;
namespace service = apiserver::service;

constexpr char kSendPath[] = "/cgi-bin/message/template/send";
constexpr char kPaused[] = "SendMessage{paused: the platform's daily quota is used up}";

std::atomic<int64_t> frozen_seconds{0};
system_clock::time_point FrozenNow() { return system_clock::time_point(seconds(frozen_seconds.load())); }

int64_t At(const std::string& text) {
  pkg::util::Micros instant;
  EXPECT_TRUE(cctz::parse("%Y-%m-%d %H:%M:%S", text, cctz::utc_time_zone(), &instant)) << text;
  return duration_cast<seconds>(instant.time_since_epoch()).count();
}

// One instance of the service on one node, built as start-up builds it.
struct Instance {
  apiserver::config::Config conf;
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::unique_ptr<service::JobMetrics> metrics = std::make_unique<service::JobMetrics>(*registry);
  apiserver::dao::Dao db;  // its pool changes with the frozen clock
  std::unique_ptr<service::MessageTypes> types;
  std::unique_ptr<service::Reminders> reminders;

  // The value of wxnotice_job_quota_paused.
  double Paused() const {
    for (const auto& family : registry->Collect()) {
      if (family.name == "wxnotice_job_quota_paused" && !family.metric.empty()) {
        return family.metric[0].gauge.value;
      }
    }
    return -1;
  }
};

class QuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = Cluster::Shared();
    if (!cluster_) GTEST_SKIP() << kNoTestCluster;
    ASSERT_TRUE(cluster_->WaitWhole());
    cluster_->Db().Truncate();
    setenv("TMPDIR", dir_.Path().c_str(), 1);  // a token cache of the test's own
    ASSERT_FALSE(pkg::log::Init(pkg::log::Config{"info", (dir_.Path() / "job.log").string(), false}));
    wx_.AppID = sim_.Settings().appid;
    wx_.AppSecret = sim_.Settings().secret;
    wx_.ApiBase = sim_.Base();
    account_ = std::make_unique<middleware::notice::OfficialAccount>(wx_);
  }
  void TearDown() override { pkg::util::SetClockForTesting(nullptr); }

  // Freezes both clocks at `when` (UTC) and builds instance i (0, 1, 2) on
  // node i + 1 anew, as a restart on that clock would.
  void FreezeAll(const std::string& when) {
    frozen_seconds = At(when);
    pkg::util::SetClockForTesting(FrozenNow);
    for (size_t i = 0; i < instances_.size(); ++i) {
      auto& instance = instances_[i];
      instance.conf.Wx = wx_;
      instance.conf.Job.InstanceID = "node" + std::to_string(i + 1);
      instance.conf.Job.Concurrency = 1;  // the send that meets the quota is the only one in flight
      instance.conf.DB = apiserver::config::MySQLConfig{
          cluster_->Dsn(i + 1, "parseTime=true&time_zone='%2B00:00'&timestamp=" +
                                   std::to_string(frozen_seconds.load())),
          2, 0, 0};
      auto dao = apiserver::dao::New(instance.conf);
      ASSERT_TRUE(dao.Ok()) << dao.Err().Text();
      instance.db = std::move(*dao);
      if (!instance.reminders) {
        instance.types = std::make_unique<service::MessageTypes>(instance.db, std::chrono::seconds(0));
        instance.reminders = std::make_unique<service::Reminders>(instance.db, instance.conf.Job, *instance.types,
                                                                  *account_, instance.metrics.get());
      }
    }
  }
  void Fire(std::initializer_list<size_t> which) {
    std::vector<std::jthread> firing;
    for (size_t i : which) firing.emplace_back([this, i] { instances_[i].reminders->SendMessage(); });
  }
  size_t Sends() { return sim_.Count(kSendPath); }
  std::string Log() {
    std::ifstream in((dir_.Path() / "job.log.").string() + cctz::format("%Y-%m-%d", FrozenNow(), cctz::utc_time_zone()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  Cluster* cluster_ = nullptr;
  TempDir dir_;
  Simulator sim_;
  apiserver::config::WxConfig wx_;
  std::unique_ptr<middleware::notice::OfficialAccount> account_;
  std::array<Instance, 3> instances_;
};

TEST_F(QuotaTest, QuotaMetByOneInstancePausesEveryInstanceUntilTheNextHour) {
  auto& admin = cluster_->Db().Admin();
  admin.Query("insert into message_type (sys_name,pasture_id,service_id,template_id,remind_type) "
              "values ('farm',12,5,'T1',1)");
  constexpr int kMessages = 6;
  for (int i = 0; i < kMessages; ++i) {
    admin.Query("insert into message (sys_name,pasture_id,service_id,msg_content,target,created_at,updated_at) "
                "values ('farm',12,5,'{\"data\":{},\"template_id\":\"T1\"}','[\"u" + std::to_string(i) +
                "\"]','2026-01-05 09:00:00','2026-01-05 09:00:00')");
  }
  sim_.Inject({.path = kSendPath, .count = 1, .errcode = 45009});
  FreezeAll("2026-01-05 10:00:30");
  Fire({0});
  ASSERT_EQ(Sends(), 1u) << "the first send meets the quota and the run stops";
  EXPECT_EQ(instances_[0].Paused(), 1);
  EXPECT_EQ(admin.Scalar("select concat_ws('|',paused_by,paused_until) from job_pause where reason='quota'"),
            "node1|2026-01-05 11:00:00.000");
  // Each instance reads its own node: wait until both have the pause.
  for (size_t node : {2, 3}) {
    auto dsn = apiserver::dao::ParseDsn(cluster_->Dsn(node));
    ASSERT_TRUE(dsn.Ok());
    auto session = AdminSession::Tcp(dsn->Host(), dsn->Port(), dsn->user, dsn->password, dsn->db_name);
    ASSERT_TRUE(WaitUntil([&] { return session->Scalar("select count(*) from job_pause") == "1"; }, 10s));
  }

  size_t paused_lines = Count(Log(), kPaused);
  FreezeAll("2026-01-05 10:01:30");
  Fire({1, 2});
  EXPECT_EQ(Sends(), 1u) << "the other instances learnt the pause";
  EXPECT_EQ(Count(Log(), kPaused), paused_lines + 2) << Log();
  EXPECT_EQ(instances_[1].Paused(), 1);
  EXPECT_EQ(instances_[2].Paused(), 1);

  FreezeAll("2026-01-05 10:59:30");
  Fire({0, 1, 2});
  EXPECT_EQ(Sends(), 1u) << "paused until the hour";

  FreezeAll("2026-01-05 11:00:30");
  Fire({0, 1, 2});
  for (const auto& instance : instances_) EXPECT_EQ(instance.Paused(), 0);
  EXPECT_EQ(Sends(), 1u + kMessages) << "every message sent once after the pause";
  auto duplicates = sim_.Duplicates();
  EXPECT_TRUE(duplicates["repeated"].empty()) << duplicates.dump();
  EXPECT_EQ(admin.Scalar("select count(*) from message where status = 1"), std::to_string(kMessages));
}

// Three instances, each on its own node, firing together five times: every
// recipient is sent once, no run fails although their claims meet on the
// cluster, and once each instance has a run on record each sends between a
// quarter and a half of a firing.
TEST_F(QuotaTest, InstancesOnThreeNodesShareEveryFiringAndSendEachRecipientOnce) {
  auto& admin = cluster_->Db().Admin();
  admin.Query("insert into message_type (sys_name,pasture_id,service_id,template_id,remind_type) "
              "values ('farm',12,5,'T1',1)");
  constexpr int kPerFiring = 90;
  sim_.SetLatency(20);
  for (int firing = 0; firing < 5; ++firing) {
    admin.Query("insert into message (sys_name,pasture_id,service_id,msg_content,target,created_at,updated_at) "
                "select 'farm',12,5,'{\"data\":{},\"template_id\":\"T1\"}',concat('[\"f" +
                std::to_string(firing) + "u',seq,'\"]'),'2026-01-05 09:00:00','2026-01-05 09:00:00' from seq_1_to_" +
                std::to_string(kPerFiring));
    std::string when = "2026-01-05 10:0" + std::to_string(firing) + ":30";
    FreezeAll(when);
    for (auto& instance : instances_) {
      instance.conf.Job.Concurrency = 4;
      instance.conf.Job.ClaimBatch = 10;
    }
    // Every node has the messages before the instances look.
    for (size_t node : {2, 3}) {
      auto dsn = apiserver::dao::ParseDsn(cluster_->Dsn(node));
      ASSERT_TRUE(dsn.Ok());
      auto session = AdminSession::Tcp(dsn->Host(), dsn->Port(), dsn->user, dsn->password, dsn->db_name);
      ASSERT_TRUE(WaitUntil([&] { return session->Scalar("select count(*) from message") == std::to_string(kPerFiring * (firing + 1)); }, 10s));
    }
    Fire({0, 1, 2});
    ASSERT_EQ(Sends(), static_cast<size_t>(kPerFiring * (firing + 1))) << when;
    auto runs = admin.Query("select instance, sent from job_run where ended_at='" + when + "'");
    EXPECT_EQ(runs.size(), 3u) << "no run failed at " << when;
    if (firing == 0) continue;  // the instances learn of each other from their first runs
    for (const auto& run : runs) {
      EXPECT_GE(std::stoi(*run[1]), kPerFiring / 4) << *run[0] << " at " << when;
      EXPECT_LE(std::stoi(*run[1]), kPerFiring / 2) << *run[0] << " at " << when;
    }
  }
  sim_.SetLatency(0);
  auto duplicates = sim_.Duplicates();
  EXPECT_TRUE(duplicates["repeated"].empty()) << duplicates.dump();
  EXPECT_EQ(admin.Scalar("select count(*) from message where status = 1 and claimed_by is null"),
            std::to_string(5 * kPerFiring));
}

}  // namespace
}  // namespace wxnotice::tests
