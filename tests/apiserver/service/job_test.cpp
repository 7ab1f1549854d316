// The reminder job against the real MariaDB, with the database's clock
// frozen through a session variable, and the platform simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "apiserver/dao/operations.h"
#include "apiserver/service/delivery_store.h"
#include "apiserver/service/message_types.h"
#include "apiserver/service/reminders.h"
#include "apiserver/service/run_store.h"
#include "middleware/notice/notice.h"
#include "middleware/notice/token_cache.h"
#include "pkg/log/log.h"
#include "pkg/util/json.h"
#include "pkg/util/time.h"
#include "tests/support/mariadb.h"
#include "tests/support/simulator.h"

namespace wxnotice::apiserver::service {
namespace {

using namespace std::chrono;
using tests::Simulator;
using tests::TestDatabase;

constexpr char kSendPath[] = "/cgi-bin/message/template/send";
constexpr char kContent[] =
    R"({"data":{"first":{"value":"a","color":""}},"miniprogram":{"appid":"","pagepath":""},"template_id":"T1"})";

std::atomic<int64_t> frozen_seconds{0};
system_clock::time_point FrozenNow() { return system_clock::time_point(seconds(frozen_seconds.load())); }

// "2026-01-05 10:00:00" (UTC) as Unix seconds.
int64_t At(const std::string& text) {
  pkg::util::Micros instant;
  EXPECT_TRUE(cctz::parse("%Y-%m-%d %H:%M:%S", text, cctz::utc_time_zone(), &instant)) << text;
  return duration_cast<seconds>(instant.time_since_epoch()).count();
}

// An instance of the reminder job on a pool of its own, as start-up builds
// it from conf.
struct JobInstance {
  JobInstance(const config::Config& settings, const middleware::notice::OfficialAccount& account)
      : conf(settings), db(dao::New(conf).Value()), types(db, seconds(0)), reminders(db, conf.Job, types, account) {}
  void SendMessage() { reminders.SendMessage(); }

  const config::Config conf;
  const dao::Dao db;
  const MessageTypes types;
  Reminders reminders;
};

class JobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TestDatabase::Shared()) return;
    dir_ = new tests::TempDir();
    setenv("TMPDIR", dir_->Path().c_str(), 1);  // a token cache of the suite's own
    sim_ = new Simulator();
    conf_.Wx = config::WxConfig{};
    conf_.Wx->AppID = sim_->Settings().appid;
    conf_.Wx->AppSecret = sim_->Settings().secret;
    conf_.Wx->ApiBase = sim_->Base();
    conf_.Job.Concurrency = 1;  // sends in a known order; tests of concurrency raise it
    account_ = new middleware::notice::OfficialAccount(*conf_.Wx);
    ASSERT_FALSE(pkg::log::Init(pkg::log::Config{"info", (dir_->Path() / "job.log").string(), false}));
  }
  static void TearDownTestSuite() {
    pkg::util::SetClockForTesting(nullptr);
    delete account_;
    delete sim_;
    delete dir_;
  }

  void SetUp() override {
    db_ = TestDatabase::Shared();
    if (!db_) GTEST_SKIP() << kNoTestServer();
    db_->Truncate();
    sim_->Reset();
    log_start_ = Log().size();
  }

  static const char* kNoTestServer() { return tests::kNoTestServer; }

  // Builds the service on a pool whose connections see now() = when (UTC)
  // and sets the service's clock to the same instant.
  void Freeze(const std::string& when) {
    frozen_seconds = At(when);
    pkg::util::SetClockForTesting(FrozenNow);
    conf_.DB = config::MySQLConfig{
        db_->Dsn("parseTime=true&time_zone='%2B00:00'&timestamp=" + std::to_string(frozen_seconds.load()) +
                 dsn_options_),
        2, 0, 0};
    auto dao = dao::New(conf_);
    ASSERT_TRUE(dao.Ok()) << dao.Err().Text();
    // One service for the whole case, as in a running process: only its
    // pool changes with the frozen clock.
    dao_ = std::move(*dao);
    if (!reminders_) {
      types_ = std::make_unique<MessageTypes>(dao_, seconds(0));
      reminders_ = std::make_unique<Reminders>(dao_, conf_.Job, *types_, *account_);
    }
  }
  void RunAt(const std::string& when) {
    Freeze(when);
    reminders_->SendMessage();
  }

  void AddType(const std::string& columns, const std::string& values) {
    db_->Admin().Query("insert into message_type (sys_name,pasture_id,service_id,template_id," + columns +
                       ") values ('farm',12,5,'T1'," + values + ")");
  }
  // A message of farm/12/5 stored at `stored`, to `target`.
  int64_t AddMessage(const std::string& stored, const std::string& target = R"(["o1"])",
                     const std::string& keys = "'farm',12,5", const std::string& content = kContent) {
    db_->Admin().Query("insert into message (sys_name,pasture_id,service_id,msg_content,target,created_at,updated_at) "
                       "values (" + keys + ",'" + content + "','" + target + "','" + stored + "','" + stored + "')");
    return std::stoll(*db_->Admin().Scalar("select max(id) from message"));
  }
  std::string Row(int64_t id) {
    return db_->Admin()
        .Scalar("select concat_ws('|',status,push_count,updated_at) from message where id=" + std::to_string(id))
        .value_or("none");
  }
  size_t Sends() { return sim_->Count(kSendPath); }
  // The sends to one recipient.
  size_t SendsTo(const std::string& openid) {
    size_t n = 0;
    for (const auto& send : sim_->Requests(kSendPath)) {
      n += send["body"].get<std::string>().find("\"touser\":\"" + openid + "\"") != std::string::npos;
    }
    return n;
  }
  // "openid:state:attempts:errcode" of each delivery record of the message.
  std::string Deliveries(int64_t id) {
    return db_->Admin()
        .Scalar("select group_concat(concat_ws(':',openid,state,attempts,ifnull(errcode,'-')) order by openid)"
                " from delivery where message_id=" + std::to_string(id))
        .value_or("");
  }
  static std::string Log() {
    std::ifstream in((dir_->Path() / "job.log.").string() +
                     cctz::format("%Y-%m-%d", FrozenNow(), cctz::local_time_zone()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string NewLog() { return Log().substr(std::min(log_start_, Log().size())); }

  // The message ids that the full rules find due now, on the service's
  // frozen clock, whatever their next check says.
  std::set<int64_t> DueByTheRules() {
    auto rows = dao::Select(
        *dao_.DB,
        std::string("select distinct m.id from") + kDueJoin +
            " where m.status=0 and (m.claim_expires_at is null or m.claim_expires_at<=now(3)) and" + kDueRule,
        {});
    EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
    std::set<int64_t> ids;
    if (rows) {
      for (const auto& row : rows->rows) ids.insert(dao::CellInteger(row[0]));
    }
    return ids;
  }
  // The messages of the sends after the first `from`.
  std::set<int64_t> SentSince(size_t from) {
    std::set<int64_t> ids;
    auto sends = sim_->Requests(kSendPath);
    for (size_t i = from; i < sends.size(); ++i) {
      auto body = nlohmann::json::parse(sends[i]["body"].get<std::string>());
      ids.insert(std::stoll(body["client_msg_id"].get<std::string>()));
    }
    return ids;
  }

  TestDatabase* db_ = nullptr;
  std::string dsn_options_;  // more options of the service's dsn
  dao::Dao dao_;  // its pool changes with the frozen clock
  std::unique_ptr<MessageTypes> types_;
  std::unique_ptr<Reminders> reminders_;
  size_t log_start_ = 0;
  static config::Config conf_;
  static Simulator* sim_;
  static middleware::notice::OfficialAccount* account_;
  static tests::TempDir* dir_;
};

config::Config JobTest::conf_;
Simulator* JobTest::sim_ = nullptr;
middleware::notice::OfficialAccount* JobTest::account_ = nullptr;
tests::TempDir* JobTest::dir_ = nullptr;

TEST_F(JobTest, ImmediateMessageSentToEachRecipientAndFinished) {
  AddType("remind_type", "1");
  int64_t id = AddMessage("2026-01-05 09:59:00", R"(["o1","o2"])");
  RunAt("2026-01-05 10:00:30");
  auto sends = sim_->Requests(kSendPath);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["body"],
            R"({"client_msg_id":"1-1-o1","data":{"first":{"color":"","value":"a"}},"miniprogram":{"appid":"","pagepath":""},"template_id":"T1","touser":"o1"})");
  EXPECT_NE(sends[1]["body"].get<std::string>().find(R"("touser":"o2")"), std::string::npos);
  EXPECT_EQ(Row(id), "1|0|2026-01-05 09:59:00.000");
  RunAt("2026-01-05 10:01:30");
  EXPECT_EQ(Sends(), 2u) << "a finished message is not selected again";
}

TEST_F(JobTest, NothingToSend) {
  AddType("remind_type", "1");
  int64_t other = AddMessage("2026-01-05 09:00:00", R"(["o1"])", "'farm',12,6");  // no type of service 6
  int64_t empty = AddMessage("2026-01-05 09:00:00", "[]");
  int64_t null = AddMessage("2026-01-05 09:00:00", "null");
  RunAt("2026-01-05 10:00:30");
  EXPECT_EQ(Sends(), 0u);
  for (int64_t id : {other, empty, null}) EXPECT_EQ(Row(id), "0|0|2026-01-05 09:00:00.000");
  auto due = reminders_->QueryMsg();
  ASSERT_TRUE(due.Ok());
  EXPECT_EQ(due->size(), 2u) << "empty recipients stay pending and due";
}

// Contents are stored rows that anything with database access may have
// written: one nested deeper than the reader takes is left unsent with a
// line, never followed down by recursion; one within it is sent as stored.
TEST_F(JobTest, DeeplyNestedStoredContentIsRefusedOrSentWhole) {
  AddType("remind_type", "1");
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) open += "{\"k\":[", close += "]}";
    return open + "1" + close;
  };
  std::string within = nested(pkg::util::kMaxJsonDepth / 2 - 2);
  int64_t deep = AddMessage("2026-01-05 09:00:00", R"(["o1"])", "'farm',12,5",
                            R"({"data":{"first":{"value":"a"}},"template_id":"T1","x":)" + nested(20'000) + "}");
  int64_t fits = AddMessage("2026-01-05 09:00:00", R"(["o2"])", "'farm',12,5",
                            R"({"data":{"first":{"value":"a"}},"template_id":"T1","x":)" + within + "}");
  RunAt("2026-01-05 10:00:30");
  auto sends = sim_->Requests(kSendPath);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(sends[0]["body"].get<std::string>().find(R"("x":)" + within + "}"), std::string::npos);
  EXPECT_EQ(Row(fits).substr(0, 1), "1");
  EXPECT_EQ(Row(deep), "0|0|2026-01-05 09:00:00.000");
  EXPECT_NE(NewLog().find("json unmarshal error of data}=: json: nested deeper than 512 levels"),
            std::string::npos)
      << NewLog();
}

TEST_F(JobTest, FailedFirstRecipientDoesNotKeepTheMessagePending) {
  AddType("remind_type", "1");
  int64_t id = AddMessage("2026-01-05 09:00:00", R"(["o1","o2"])");
  sim_->Inject({.path = kSendPath, .count = 1, .errcode = 43004});
  RunAt("2026-01-05 10:00:30");
  EXPECT_EQ(Sends(), 2u);
  EXPECT_EQ(Row(id).substr(0, 1), "1");
  EXPECT_NE(NewLog().find("[ERROR] SendMessage{send message error}==%v: notice.MsgTemplate{}: "),
            std::string::npos);
}

TEST_F(JobTest, DelayedRepeatingEveryTenMinutesUpToTheLimit) {
  AddType("remind_type,cycle_type,delay_time,interval_time,push_limit", "2,2,0,10,3");
  int64_t id = AddMessage("2026-01-05 10:00:00", R"(["o1","o2","o3"])");
  struct {
    std::string when;
    size_t sends;
    std::string row;
  } steps[] = {
      {"2026-01-05 10:09:30", 0, "0|0|2026-01-05 10:00:00.000"},
      {"2026-01-05 10:10:30", 3, "0|1|2026-01-05 10:10:30.000"},  // N recipients, one push
      {"2026-01-05 10:19:30", 3, "0|1|2026-01-05 10:10:30.000"},
      {"2026-01-05 10:20:30", 6, "0|2|2026-01-05 10:20:30.000"},
      {"2026-01-05 10:30:30", 9, "1|3|2026-01-05 10:30:30.000"},
      {"2026-01-05 10:40:30", 9, "1|3|2026-01-05 10:30:30.000"},
  };
  for (const auto& s : steps) {
    RunAt(s.when);
    EXPECT_EQ(Sends(), s.sends) << s.when;
    EXPECT_EQ(Row(id), s.row) << s.when;
  }
}

TEST_F(JobTest, DelayedWithLimitZeroIsNeverSent) {
  AddType("remind_type,cycle_type,delay_time,interval_time,push_limit", "2,2,0,10,0");
  AddMessage("2026-01-05 09:00:00");
  RunAt("2026-01-05 12:00:30");
  EXPECT_EQ(Sends(), 0u);
}

TEST_F(JobTest, PushTimeHoldsBack) {
  struct {
    std::string push_time;
    std::string when;
    bool due;
  } cases[] = {
      {"09:00", "2026-01-05 08:59:30", false}, {"09:00", "2026-01-05 09:00:30", true},
      {"", "2026-01-05 00:00:30", true},
      // H:MM is the same time as HH:MM; any other text is compared as text.
      {"9:00", "2026-01-05 08:59:30", false},  {"9:00", "2026-01-05 09:00:30", true},
      {"9:00", "2026-01-05 23:59:30", true},   {"24:00", "2026-01-05 23:59:30", false},
      {"12", "2026-01-05 11:59:30", false},    {"12", "2026-01-05 12:00:30", true},
  };
  for (const auto& c : cases) {
    db_->Truncate();
    AddType("remind_type,cycle_type,delay_time,push_time", "2,1,0,'" + c.push_time + "'");
    int64_t id = AddMessage("2026-01-04 00:00:00");
    Freeze(c.when);
    auto due = reminders_->QueryMsg();
    ASSERT_TRUE(due.Ok());
    EXPECT_EQ(due->size(), c.due ? 1u : 0u) << c.push_time << " at " << c.when;
    (void)id;
  }
}

TEST_F(JobTest, FixedTimeDateRules) {
  // 2026-01-05 is a Monday, 2026-01-11 a Sunday.
  struct {
    int date_type;
    int push_date;
    std::string day;
    bool due;
  } cases[] = {
      {1, 0, "2026-01-07", true},   {2, 1, "2026-01-05", true},  {2, 1, "2026-01-06", false},
      {2, 7, "2026-01-11", true},   {2, 0, "2026-01-11", false}, {2, 8, "2026-01-05", false},
      {3, 15, "2026-01-01", true},  {3, 15, "2026-01-15", true}, {3, 15, "2026-01-16", false},
      {3, 31, "2026-01-31", true},  {4, 1, "2026-01-05", false},
  };
  for (const auto& c : cases) {
    db_->Truncate();
    AddType("remind_type,date_type,push_date,push_time",
            "3," + std::to_string(c.date_type) + "," + std::to_string(c.push_date) + ",'08:00'");
    AddMessage("2025-12-01 00:00:00");
    Freeze(c.day + " 08:00:30");
    auto due = reminders_->QueryMsg();
    ASSERT_TRUE(due.Ok());
    EXPECT_EQ(due->size(), c.due ? 1u : 0u) << c.date_type << "/" << c.push_date << " on " << c.day;
  }
}

TEST_F(JobTest, FixedTimeOncePerCalendarDayAcrossMonthEnds) {
  AddType("remind_type,date_type,push_time", "3,1,'08:00'");
  int64_t id = AddMessage("2026-01-30 07:00:00");
  struct {
    std::string when;
    size_t sends;
    std::string count;
  } steps[] = {
      {"2026-01-30 07:59:30", 0, "0"}, {"2026-01-30 08:00:30", 1, "1"}, {"2026-01-30 08:01:30", 1, "1"},
      {"2026-01-31 08:00:30", 2, "2"}, {"2026-01-31 23:59:30", 2, "2"}, {"2026-02-01 08:00:30", 3, "3"},
  };
  for (const auto& s : steps) {
    RunAt(s.when);
    EXPECT_EQ(Sends(), s.sends) << s.when;
    EXPECT_EQ(Row(id).substr(0, 3), "0|" + s.count) << s.when;
  }
}

TEST_F(JobTest, MessageDueByTwoTypesIsSentOncePerRun) {
  AddType("remind_type", "1");
  AddType("remind_type", "1");
  AddMessage("2026-01-05 09:00:00", R"(["o1","o2"])");
  RunAt("2026-01-05 10:00:30");
  EXPECT_EQ(Sends(), 2u);
}

// A type with a zero or empty key rules the messages of exactly its keys,
// not a type that merely shares the other keys: here an earlier fixed-time
// type that would count the push and keep the message pending.
TEST_F(JobTest, ZeroOrEmptyKeysMatchTheirOwnTypeExactly) {
  const std::string keys[] = {"'farm',0,5", "'',12,5", "'farm',12,0"};
  for (const auto& k : keys) {
    db_->Truncate();
    sim_->Reset();
    AddType("remind_type,date_type,push_time", "3,1,'00:00'");
    db_->Admin().Query("insert into message_type (sys_name,pasture_id,service_id,template_id,remind_type) values (" +
                       k + ",'T1',1)");
    int64_t id = AddMessage("2026-01-05 09:59:00", R"(["o1"])", k);
    RunAt("2026-01-05 10:00:30");
    EXPECT_EQ(Sends(), 1u) << k;
    EXPECT_EQ(Row(id), "1|0|2026-01-05 09:59:00.000") << k;
  }
}

TEST_F(JobTest, OverlappingFiringIsSkippedAndVanishedTypeIsReported) {
  AddType("remind_type", "1");
  AddMessage("2026-01-05 09:00:00");
  Freeze("2026-01-05 10:00:30");
  sim_->Inject({.path = kSendPath, .count = 1, .delay_ms = 1500});
  std::thread slow([this] { reminders_->SendMessage(); });
  // Wait until the slow run has sent its request, then fire again and
  // take the type away before the push is recorded.
  for (int i = 0; i < 200 && Sends() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  reminders_->SendMessage();
  db_->Admin().Query("delete from message_type");
  slow.join();
  EXPECT_EQ(Sends(), 1u);
  std::string log = NewLog();
  EXPECT_NE(log.find("[INFO] SendMessage{skipped: the previous run is still under way}"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] SendMessage{update message error}=%v: 没有匹配的消息类型"), std::string::npos)
      << log;
}

// A push whose recording fails is logged once, by the run, with the
// lookup's context inside its own.
TEST_F(JobTest, AFailedRecordingIsLoggedOnceByTheRun) {
  AddType("remind_type", "1");
  AddMessage("2026-01-05 09:00:00");
  Freeze("2026-01-05 10:00:30");
  sim_->Inject({.path = kSendPath, .count = 1, .delay_ms = 1000});
  std::thread run([this] { reminders_->SendMessage(); });
  for (int i = 0; i < 200 && Sends() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  db_->Admin().Query("rename table message_type to message_type_away");
  run.join();
  db_->Admin().Query("rename table message_type_away to message_type");
  std::string log = NewLog();
  const std::string cause = "QueryMsgType.find=";
  size_t lines = 0;
  for (size_t at = log.find(cause); at != std::string::npos; at = log.find(cause, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("[ERROR] SendMessage{update message error}=%v: QueryMsgType.find=: "), std::string::npos) << log;
}

TEST_F(JobTest, TransientFailureIsRetriedAndTheSentRecipientNotSentAgain) {
  AddType("remind_type", "1");
  int64_t id = AddMessage("2026-01-05 09:00:00", R"(["o1","o2"])");
  sim_->Inject({.path = kSendPath, .count = 2, .errcode = -1});  // busy, and busy on the repeat
  RunAt("2026-01-05 10:00:30");
  EXPECT_EQ(SendsTo("o1"), 2u);
  EXPECT_EQ(SendsTo("o2"), 1u);
  EXPECT_EQ(Deliveries(id), "o1:retrying:1:-1,o2:sent:1:-");
  EXPECT_EQ(Row(id).substr(0, 1), "0") << "the push waits for o1";

  RunAt("2026-01-05 10:01:30");  // the first backoff is a minute
  EXPECT_EQ(SendsTo("o1"), 3u);
  EXPECT_EQ(SendsTo("o2"), 1u) << "a recipient who was sent the push is never sent it again";
  EXPECT_EQ(Deliveries(id), "o1:sent:2:-,o2:sent:1:-");
  EXPECT_EQ(Row(id).substr(0, 1), "1");
}

TEST_F(JobTest, PermanentFailureIsRecordedOnceAndNeverRetried) {
  AddType("remind_type", "1");
  int64_t id = AddMessage("2026-01-05 09:00:00", R"(["o1","o2"])");
  sim_->Inject({.path = kSendPath, .count = 1, .errcode = 43004});
  RunAt("2026-01-05 10:00:30");
  EXPECT_EQ(Deliveries(id), "o1:failed:1:43004,o2:sent:1:-");
  EXPECT_EQ(Row(id).substr(0, 1), "1") << "finished once the others are done";
  EXPECT_NE(NewLog().find("SendMessage{delivery failed} message 1 recipient o1 push 1: "), std::string::npos);
  RunAt("2026-01-05 10:05:30");
  EXPECT_EQ(Sends(), 2u);
}

TEST_F(JobTest, BusyOnEveryTryBacksOffAndFailsAfterMaxAttempts) {
  conf_.Job.MaxAttempts = 3;
  AddType("remind_type", "1");
  int64_t id = AddMessage("2026-01-05 09:00:00", R"(["o1"])");
  sim_->Inject({.path = kSendPath, .count = 100, .errcode = -1});
  struct {
    std::string when;
    size_t sends;  // each attempt is the send and the client's one repeat
    std::string record;
  } steps[] = {
      {"2026-01-05 10:00:30", 2, "o1:retrying:1:-1"},
      {"2026-01-05 10:01:30", 4, "o1:retrying:2:-1"},  // after 1 minute
      {"2026-01-05 10:02:30", 4, "o1:retrying:2:-1"},  // the second wait is 2 minutes
      {"2026-01-05 10:03:30", 6, "o1:failed:3:-1"},
      {"2026-01-05 10:30:30", 6, "o1:failed:3:-1"},
  };
  for (const auto& step : steps) {
    RunAt(step.when);
    EXPECT_EQ(Sends(), step.sends) << step.when;
    EXPECT_EQ(Deliveries(id), step.record) << step.when;
  }
  EXPECT_EQ(Row(id).substr(0, 1), "1") << "a recipient failed for good settles the push";
  conf_.Job.MaxAttempts = 10;
}

TEST_F(JobTest, QuotaPausesSendsUntilTheNextHourAndLosesNothing) {
  AddType("remind_type", "1");
  int64_t first = AddMessage("2026-01-05 09:00:00", R"(["o1"])");
  int64_t second = AddMessage("2026-01-05 09:00:00", R"(["o2"])");
  sim_->Inject({.path = kSendPath, .count = 1, .errcode = 45009});
  RunAt("2026-01-05 10:00:30");
  EXPECT_EQ(Sends(), 1u) << "the run stops sending at the quota";
  EXPECT_EQ(Deliveries(first), "");
  RunAt("2026-01-05 10:59:30");
  EXPECT_EQ(Sends(), 1u) << "paused";
  RunAt("2026-01-05 11:00:30");
  EXPECT_EQ(SendsTo("o1"), 2u);
  EXPECT_EQ(SendsTo("o2"), 1u);
  EXPECT_EQ(Row(first).substr(0, 1), "1");
  EXPECT_EQ(Row(second).substr(0, 1), "1");
}

TEST_F(JobTest, TokenThatCannotBeFetchedStopsTheRunAfterOneFetch) {
  AddType("remind_type", "1");
  for (int i = 0; i < 5; ++i) AddMessage("2026-01-05 09:00:00", R"(["o)" + std::to_string(i) + R"("])");
  ASSERT_FALSE(middleware::notice::DeleteCachedToken(sim_->Settings().appid));
  sim_->Inject({.path = "/cgi-bin/token", .count = 100, .errcode = 40013});
  conf_.Job.Concurrency = 4;
  RunAt("2026-01-05 10:00:30");
  conf_.Job.Concurrency = 1;
  EXPECT_EQ(sim_->Count("/cgi-bin/token"), 1u);
  EXPECT_EQ(Sends(), 0u);
  std::string log = NewLog();
  size_t first = log.find("SendMessage{no access token: this run sends no more}");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("SendMessage{no access token", first + 1), std::string::npos) << "logged once";
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from message where status=0 and claimed_by is null"), "5")
      << "every claim given back";
}

// Instances on one database firing together: each recipient is sent once,
// and once every instance has a run on record each takes its own slice of
// the due messages first, so that they share the work.
TEST_F(JobTest, InstancesFiringTogetherShareTheWorkAndSendEveryRecipientOnce) {
  AddType("remind_type", "1");
  std::vector<config::Config> confs(3);
  std::vector<std::unique_ptr<JobInstance>> instances;
  auto make_instances = [&] {  // on the clock frozen last
    instances.clear();
    for (size_t i = 0; i < confs.size(); ++i) {
      confs[i] = conf_;
      confs[i].Job.InstanceID = "instance-" + std::to_string(i);
      confs[i].Job.Concurrency = 2;
      confs[i].Job.ClaimBatch = 4;
      instances.push_back(std::make_unique<JobInstance>(confs[i], *account_));
    }
  };
  auto fire_together = [&] {
    std::vector<std::jthread> firing;
    for (auto& instance : instances) firing.emplace_back([&] { instance->SendMessage(); });
  };
  // A first firing with nothing due puts each instance on record.
  Freeze("2026-01-05 10:00:30");
  make_instances();
  fire_together();

  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) AddMessage("2026-01-05 09:00:00", R"(["u)" + std::to_string(i) + R"("])");
  sim_->SetLatency(50);
  Freeze("2026-01-05 10:01:30");
  make_instances();
  fire_together();
  sim_->SetLatency(0);
  EXPECT_EQ(Sends(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(SendsTo("u" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from message where status=1 and claimed_by is null"),
            std::to_string(kMessages));
  auto runs = db_->Admin().Query("select instance, sent from job_run where ended_at='2026-01-05 10:01:30'");
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs) {
    EXPECT_GE(std::stoi(*run[1]), kMessages / 4) << *run[0];
    EXPECT_LE(std::stoi(*run[1]), kMessages / 2) << *run[0];
  }
}

// A run claims a batch at a time as its workers free up, until nothing is
// due, and gives every claim back.
TEST_F(JobTest, ARunClaimsInBatchesUntilNothingIsDue) {
  AddType("remind_type", "1");
  for (int i = 0; i < 23; ++i) AddMessage("2026-01-05 09:00:00", R"(["b)" + std::to_string(i) + R"("])");
  conf_.Job.ClaimBatch = 5;
  conf_.Job.Concurrency = 2;
  RunAt("2026-01-05 10:00:30");
  conf_.Job.ClaimBatch = 200;
  conf_.Job.Concurrency = 1;
  EXPECT_EQ(Sends(), 23u);
  EXPECT_EQ(db_->Admin().Scalar("select concat_ws('|',claimed,sent) from job_run"), "23|23");
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from message where status=1 and claimed_by is null"), "23");
  EXPECT_EQ(SliceOf(*dao_.DB, "another").Ok() ? SliceOf(*dao_.DB, "another")->count : 0, 2)
      << "this instance's run and the other one";
}

// A batch larger than one statement can bind ids for is taken in parts.
TEST_F(JobTest, AClaimBatchBeyondTheStatementsLimitStillClaims) {
  AddType("remind_type", "1");
  AddMessage("2026-01-05 09:00:00", R"(["o1"])");
  conf_.Job.ClaimBatch = 1000000;
  RunAt("2026-01-05 10:00:30");
  conf_.Job.ClaimBatch = 200;
  EXPECT_EQ(Sends(), 1u);
}

// A claim that keeps losing to another session is no failure: the run
// found nothing to do, says so once at WARN and still records itself.
TEST_F(JobTest, ClaimsThatLoseToAnotherSessionAreNoFailure) {
  AddType("remind_type", "1");
  int64_t id = AddMessage("2026-01-05 09:00:00", R"(["o1"])");
  auto holder = tests::AdminSession::Tcp(db_->Host(), db_->Port(), db_->User(), db_->Password(), db_->Name());
  holder->Query("begin; select id from message where id=" + std::to_string(id) + " for update");
  dsn_options_ = "&innodb_lock_wait_timeout=1";
  conf_.Job.RunBudget = 5;  // the run claims again until its budget is spent
  RunAt("2026-01-05 10:00:30");
  conf_.Job.RunBudget = 50;
  dsn_options_.clear();
  holder->Query("rollback");
  EXPECT_EQ(Sends(), 0u);
  std::string log = NewLog();
  EXPECT_EQ(log.find("[ERROR] queryMsg"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] SendMessage{"), std::string::npos) << log;
  EXPECT_EQ(db_->Admin().Scalar("select concat_ws('|',claimed,sent) from job_run"), "0|0");
  RunAt("2026-01-05 10:01:30");
  EXPECT_EQ(Sends(), 1u) << "sent by the next firing";
}

// A run renews its claims while it lives: another instance does not take a
// message whose send outlasts the lease.
TEST_F(JobTest, ALiveRunKeepsItsClaimsPastTheLease) {
  AddType("remind_type", "1");
  AddMessage("2026-01-05 09:00:00", R"(["o1"])");
  config::Config conf = conf_;
  conf.Job.Lease = 1;
  conf.DB = config::MySQLConfig{db_->Dsn("parseTime=true"), 2, 0, 0};  // the database's own clock
  pkg::util::SetClockForTesting(nullptr);
  std::vector<std::unique_ptr<JobInstance>> instances;
  for (const char* name : {"slow", "other"}) {
    conf.Job.InstanceID = name;
    instances.push_back(std::make_unique<JobInstance>(conf, *account_));
  }
  sim_->Inject({.path = kSendPath, .count = 1, .delay_ms = 2500});
  std::jthread slow([&] { instances[0]->SendMessage(); });
  for (int i = 0; i < 300 && Sends() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(1500));  // past the lease of 1 s
  instances[1]->SendMessage();
  slow.join();
  EXPECT_EQ(Sends(), 1u);
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from message where status=1 and claimed_by is null"), "1");
}

// A run that died left claims that lapse within the lease after its last
// renewal: the next firing's run waits for that lapse and sends them. A
// claim renewed lately belongs to a live run, which it leaves alone even
// when it would lapse before the run's budget is spent.
TEST_F(JobTest, ARunTakesADeadRunsClaimsWhenTheyLapse) {
  AddType("remind_type", "1");
  int64_t dead = AddMessage("2026-01-05 09:00:00", R"(["o1"])");
  int64_t live = AddMessage("2026-01-05 09:00:00", R"(["o2"])");
  config::Config conf = conf_;
  conf.Job.Lease = 20;
  conf.DB = config::MySQLConfig{db_->Dsn("parseTime=true"), 2, 0, 0};  // the database's own clock
  pkg::util::SetClockForTesting(nullptr);
  JobInstance next(conf, *account_);
  db_->Admin().Query("update message set claimed_by='gone#1/1', claim_expires_at=now(3) + interval 2 second where id=" +
                     std::to_string(dead));
  db_->Admin().Query("update message set claimed_by='busy#1/1', claim_expires_at=now(3) + interval 19 second where id=" +
                     std::to_string(live));
  next.SendMessage();
  EXPECT_EQ(SendsTo("o1"), 1u);
  EXPECT_EQ(SendsTo("o2"), 0u) << "a claim renewed lately was taken";
  EXPECT_EQ(db_->Admin().Scalar("select concat(status, ifnull(claimed_by, '-')) from message where id=" +
                                std::to_string(dead)),
            "1-");
}

TEST_F(JobTest, LapsedClaimIsTakenOverAndALiveOneIsNot) {
  AddType("remind_type", "1");
  int64_t lapsed = AddMessage("2026-01-05 09:00:00", R"(["o1"])");
  int64_t live = AddMessage("2026-01-05 09:00:00", R"(["o2"])");
  db_->Admin().Query("update message set claimed_by='gone#1', claim_expires_at='2026-01-05 10:00:29' where id=" +
                     std::to_string(lapsed));
  db_->Admin().Query("update message set claimed_by='busy#1', claim_expires_at='2026-01-05 10:04:00' where id=" +
                     std::to_string(live));
  RunAt("2026-01-05 10:00:30");
  EXPECT_EQ(SendsTo("o1"), 1u);
  EXPECT_EQ(SendsTo("o2"), 0u) << "under another instance's live lease";
  RunAt("2026-01-05 10:04:30");
  EXPECT_EQ(SendsTo("o2"), 1u) << "the lease ran out";
}

TEST_F(JobTest, NeverMoreSendsInFlightThanTheConcurrency) {
  AddType("remind_type", "1");
  for (int i = 0; i < 12; ++i) AddMessage("2026-01-05 09:00:00", R"(["c)" + std::to_string(i) + R"("])");
  sim_->SetLatency(300);
  conf_.Job.Concurrency = 4;
  RunAt("2026-01-05 10:00:30");
  conf_.Job.Concurrency = 1;
  auto stats = sim_->Stats();
  EXPECT_EQ(stats["delivered"], 12);
  EXPECT_EQ(stats["max_in_flight"], 4);
}

// What an operator's retry does: one more send of the failed push, recorded
// on its delivery row and its request, without a push of the message.
TEST_F(JobTest, OperatorsRetryIsSentOnceByTheNextRun) {
  AddType("remind_type", "1");
  int64_t id = AddMessage("2026-01-05 09:00:00", R"(["o1","o2"])");
  sim_->Inject({.path = kSendPath, .count = 1, .errcode = 43004});
  RunAt("2026-01-05 10:00:30");
  ASSERT_EQ(Deliveries(id), "o1:failed:1:43004,o2:sent:1:-");
  db_->Admin().Query("insert into operator_action (message_id,action,openid,push_no,state,requested_at)"
                     " values (1,'retry','o1',1,'pending',now(3))");
  RunAt("2026-01-05 10:01:30");
  EXPECT_EQ(SendsTo("o1"), 2u);
  EXPECT_EQ(SendsTo("o2"), 1u);
  EXPECT_EQ(Deliveries(id), "o1:sent:2:-,o2:sent:1:-");
  EXPECT_EQ(db_->Admin().Scalar("select concat_ws('|',state,ifnull(errcode,'-'),done_at,ifnull(claimed_by,'-'))"
                                " from operator_action"),
            "sent|-|2026-01-05 10:01:30.000|-");
  EXPECT_EQ(Row(id), "1|0|2026-01-05 09:00:00.000") << "no push recorded for a retry";
  RunAt("2026-01-05 10:02:30");
  EXPECT_EQ(Sends(), 3u) << "a retry is sent once";

  // A retry that fails again is failed at once: its message is not claimed again.
  db_->Admin().Query("update delivery set state='failed' where openid='o1'");
  db_->Admin().Query("insert into operator_action (message_id,action,openid,push_no,state,requested_at)"
                     " values (1,'retry','o1',1,'pending',now(3))");
  sim_->Inject({.path = kSendPath, .count = 2, .errcode = -1});
  RunAt("2026-01-05 10:03:30");
  EXPECT_EQ(db_->Admin().Scalar("select concat_ws('|',state,errcode) from operator_action where id=2"), "failed|-1");
  EXPECT_EQ(Deliveries(id), "o1:failed:3:-1,o2:sent:1:-");
}

// Every run leaves a job_run row; rows older than 30 days go, a batch per run.
TEST_F(JobTest, RunsAreRecordedAndOldOnesPrunedInBatches) {
  AddType("remind_type", "1");
  AddMessage("2026-01-05 09:00:00", R"(["o1","o2","o3"])");
  sim_->Inject({.path = kSendPath, .count = 2, .errcode = -1});  // busy, and busy on the repeat
  db_->Admin().Query("insert into job_run (instance,started_at,ended_at) select 'old', '2025-12-05 10:00:00',"
                     " '2025-12-05 10:00:01' from seq_1_to_600");
  db_->Admin().Query("insert into job_run (instance,started_at,ended_at) values ('recent','2025-12-07 10:00:00',"
                     "'2025-12-07 10:00:01')");
  RunAt("2026-01-05 10:00:30");
  auto row = db_->Admin().Scalar(
      "select concat_ws('|',ended_at,due,claimed,sent,failed,skipped) from job_run where instance not in ('old','recent')");
  EXPECT_EQ(row, "2026-01-05 10:00:30.000|1|1|2|1|0");
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from job_run where instance='old'"), "100");
  RunAt("2026-01-05 10:01:00");
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from job_run where instance='old'"), "0");
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from job_run where instance='recent'"), "1") << "29 days old";
  EXPECT_EQ(db_->Admin().Scalar("select concat_ws('|',due,claimed,sent,failed,skipped) from job_run order by id desc limit 1"),
            "1|1|0|0|1") << "the retrying recipient waits for its next attempt";
}

// The next check of every message is a lower bound of its rules: across
// days, month ends, pushes recorded at 23:59, types changed between
// firings and a dsn whose zone is not the database's, each firing sends
// exactly what the full rules find due, and leaves no message looked at
// that is not due.
TEST_F(JobTest, NextCheckNeverHoldsBackADueMessage) {
  struct Type {
    const char* columns;
    const char* values;
  };
  // service_id n: type n and one message to recipient rn.
  const Type types[] = {
      {"remind_type,cycle_type,delay_time", "2,1,3000"},  // made 5 minutes below
      {"remind_type,cycle_type,delay_time,push_time", "2,1,0,'9:00'"},
      {"remind_type,cycle_type,delay_time,push_time", "2,3,30,'23:50'"},
      {"remind_type,cycle_type,interval_time,push_limit", "2,2,97,40"},
      {"remind_type,cycle_type,delay_time,interval_time,push_limit,push_time", "2,2,45,200,3,'08:00'"},
      {"remind_type,date_type,push_time", "3,1,'23:59'"},
      {"remind_type,date_type,push_time", "3,1,''"},
      {"remind_type,date_type,push_date,push_time", "3,2,1,'07:30'"},
      {"remind_type,date_type,push_date,push_time", "3,3,30,'00:00'"},
      {"remind_type,date_type,push_date,push_time", "3,3,1,'12'"},
      {"remind_type,cycle_type,push_time", "2,1,'24:00'"},
      {"remind_type,cycle_type,interval_time,push_limit", "2,2,10,0"},
      {"remind_type", "1"},
  };
  // Changes made before the firing at their time.
  const std::map<std::string, std::string> changes = {
      {"2026-01-30 09:00:30", "update message_type set delay_time=5 where service_id=1"},
      {"2026-01-31 08:00:30",
       "insert into message_type (sys_name,pasture_id,service_id,template_id,remind_type,date_type,push_time)"
       " values ('farm',12,99,'T1',3,1,'12:00')"},
      {"2026-01-31 15:00:30", "update message_type set push_time='16:00' where service_id=7"},
      {"2026-02-01 10:00:30", "update message set service_id=13 where service_id=12"},
  };
  // Every 89 minutes, and at the minutes the types name.
  std::vector<std::string> firings;
  for (int64_t at = At("2026-01-30 06:00:30"); at < At("2026-02-03 10:00:00"); at += 89 * 60) {
    firings.push_back(cctz::format("%Y-%m-%d %H:%M:%S", std::chrono::system_clock::from_time_t(at),
                                   cctz::utc_time_zone()));
  }
  for (const char* day : {"2026-01-30", "2026-01-31", "2026-02-01", "2026-02-02"}) {
    for (const char* time : {"00:00:30", "07:30:30", "08:00:30", "09:00:30", "12:00:30", "23:50:30", "23:59:30"}) {
      firings.push_back(std::string(day) + " " + time);
    }
  }
  for (const auto& change : changes) firings.push_back(change.first);
  std::sort(firings.begin(), firings.end());
  firings.erase(std::unique(firings.begin(), firings.end()), firings.end());

  for (const char* zone : {"UTC", "Asia%2FShanghai"}) {
    db_->Truncate();
    sim_->Reset();
    dsn_options_ = std::string("&loc=") + zone;
    for (size_t n = 1; n <= std::size(types); ++n) {
      db_->Admin().Query("insert into message_type (sys_name,pasture_id,service_id,template_id," +
                         std::string(types[n - 1].columns) + ") values ('farm',12," + std::to_string(n) +
                         ",'T1'," + types[n - 1].values + ")");
    }
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 99}) {
      AddMessage("2026-01-30 06:00:00", R"(["r)" + std::to_string(n) + R"("])",
                 "'farm',12," + std::to_string(n));
    }
    size_t sent = 0;
    for (const auto& when : firings) {
      if (auto change = changes.find(when); change != changes.end()) db_->Admin().Query(change->second);
      Freeze(when);
      std::set<int64_t> due = DueByTheRules();
      reminders_->SendMessage();
      EXPECT_EQ(SentSince(sent), due) << zone << " at " << when;
      sent = Sends();
      EXPECT_EQ(DueByTheRules(), std::set<int64_t>{}) << zone << " at " << when;
      auto early = dao::Select(
          *dao_.DB,
          std::string("select count(*) from message m where m.status=0 and m.next_check_at<=now(3)"), {});
      ASSERT_TRUE(early.Ok());
      EXPECT_EQ(dao::CellInteger(early->rows[0][0]), 0) << "looked at but not due: " << zone << " at " << when;
    }
    EXPECT_GT(sent, 20u) << zone;
  }
  dsn_options_.clear();
}

// A type written through the service moves the next check as one written
// in the database does.
TEST_F(JobTest, ATypeStoredByTheServiceIsSeenByTheNextFiring) {
  AddType("remind_type,cycle_type,delay_time", "2,1,600");
  int64_t id = AddMessage("2026-01-05 09:00:00");
  RunAt("2026-01-05 09:00:30");
  EXPECT_EQ(Sends(), 0u);
  model::MessageType type;
  type.SysName = "farm";
  type.PastureID = 12;
  type.ServiceID = 5;
  type.TemplateID = "T1";
  type.RemindType = 1;
  auto [stored, err] = types_->InsertMsgType(type);
  ASSERT_FALSE(err) << err->Text();
  RunAt("2026-01-05 09:01:30");
  EXPECT_EQ(Sends(), 1u);
  EXPECT_EQ(Row(id).substr(0, 1), "1");

  // 9:00 is stored as 09:00.
  model::MessageType nine;
  nine.SysName = "farm";
  nine.PastureID = 12;
  nine.ServiceID = 9;
  nine.RemindType = 3;
  nine.DateType = 1;
  nine.PushTime = "9:00";
  ASSERT_FALSE(types_->InsertMsgType(nine).second);
  EXPECT_EQ(db_->Admin().Scalar("select push_time from message_type where service_id=9"), "09:00");
}

}  // namespace
}  // namespace wxnotice::apiserver::service
