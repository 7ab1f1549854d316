// POST /notice/message with an Idempotency-Key, against the real binary and
// MariaDB: repeats, concurrent requests of one key, keys of two systems,
// failures that keep no key, and the removal of expired keys.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono_literals;

const std::string kFarmMessage =
    R"({"service_id":5,"sys_name":"farm","pasture_id":12,"keys":["first"],"content":[{"value":"v"}],"target":["o1"]})";
const std::string kReused =
    R"({"success":false,"code":422,"message":"Idempotency-Key reused with a different body","data":null})";

std::string Stored(int64_t id) {
  return R"({"success":true,"code":200,"message":"ok","data":{"id":)" + std::to_string(id) + "}}";
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class IdempotencyTest : public ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    // Expired keys are looked for every second.
    ServiceUnderTest::Options options;
    options.extra_tables = "\n[idempotency]\ncleanup_interval = 1\n";
    StartSuite(options);
  }
  void SetUp() override {
    ServiceSuite::SetUp();
    if (IsSkipped()) return;
    PostType("farm");
  }

  HttpResponse PostMessage(const std::string& body, const std::string& key,
                           const std::string& query = "") {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!key.empty()) headers.push_back("Idempotency-Key: " + key);
    return HttpRequest("POST", service_->Base() + "/notice/message" + query, body, headers);
  }
  // A type of sys/12/5, never due (so the job leaves its messages alone).
  void PostType(const std::string& sys) {
    auto r = HttpRequest("POST", service_->Base() + "/notice/msgtype",
                         R"({"service_id":5,"sys_name":")" + sys +
                             R"(","pasture_id":12,"remind_type":0,"template_id":"T1"})",
                         {"Content-Type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string Scalar(const std::string& sql) { return db_->Admin().Scalar(sql).value_or("NULL"); }
  // A session of the service's own account, apart from the admin one.
  std::unique_ptr<AdminSession> Session() {
    return AdminSession::Tcp(db_->Host(), db_->Port(), db_->User(), db_->Password(), db_->Name());
  }
  // Sessions of the service running a statement that begins with sql.
  int Running(const std::string& sql) {
    return std::stoi(Scalar("select count(*) from information_schema.processlist where user='" +
                            db_->User() + "' and info like '" + sql + "%'"));
  }

};


TEST_F(IdempotencyTest, RepeatGetsTheFirstAnswerAndStoresNothing) {
  auto first = PostMessage(kFarmMessage, "order-1");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, Stored(1));
  for (int i = 0; i < 2; ++i) {
    auto again = PostMessage(kFarmMessage, "order-1");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.Header("content-type"), first.Header("content-type"));
  }
  EXPECT_EQ(Scalar("select count(*) from message"), "1");
  EXPECT_EQ(Scalar("select concat_ws('|',sys_name,idem_key,status,response,message_id) from idempotency_key"),
            "farm|order-1|200|" + Stored(1) + "|1");
  // Another key, or none, is another message; ids stay without gaps.
  EXPECT_EQ(PostMessage(kFarmMessage, "order-2").body, Stored(2));
  EXPECT_EQ(PostMessage(kFarmMessage, "").body, Stored(3));
  EXPECT_EQ(Scalar("select count(*) from idempotency_key"), "2");
}

TEST_F(IdempotencyTest, WithoutTheHeaderEveryPostStoresAndNoKeyIsKept) {
  EXPECT_EQ(PostMessage(kFarmMessage, "").body, Stored(1));
  EXPECT_EQ(PostMessage(kFarmMessage, "").body, Stored(2));
  EXPECT_EQ(Scalar("select count(*) from message"), "2");
  EXPECT_EQ(Scalar("select count(*) from idempotency_key"), "0");
}

TEST_F(IdempotencyTest, TheKeyWithAnotherRequestIs422) {
  ASSERT_EQ(PostMessage(kFarmMessage, "k").body, Stored(1));
  const std::pair<std::string, std::string> others[] = {
      {R"({"service_id":5,"sys_name":"farm","pasture_id":12,"keys":["first"],"content":[{"value":"w"}],"target":["o1"]})", ""},
      {kFarmMessage + " ", ""},
      {kFarmMessage, "?msg_type_id=3"},
  };
  for (const auto& [body, query] : others) {
    auto r = PostMessage(body, "k", query);
    EXPECT_EQ(r.status, 422) << body << query;
    EXPECT_EQ(r.body, kReused) << body << query;
  }
  // The first request itself still gets its answer.
  EXPECT_EQ(PostMessage(kFarmMessage, "k").body, Stored(1));
  EXPECT_EQ(Scalar("select count(*) from message"), "1");
}

TEST_F(IdempotencyTest, KeysOfTwoSystemsAreTwoKeys) {
  PostType("dairy");
  std::string dairy = kFarmMessage;
  dairy.replace(dairy.find("farm"), 4, "dairy");
  EXPECT_EQ(PostMessage(kFarmMessage, "shared").body, Stored(1));
  EXPECT_EQ(PostMessage(dairy, "shared").body, Stored(2));
  EXPECT_EQ(PostMessage(kFarmMessage, "shared").body, Stored(1));
  EXPECT_EQ(PostMessage(dairy, "shared").body, Stored(2));
  EXPECT_EQ(Scalar("select group_concat(sys_name order by message_id) from idempotency_key"), "farm,dairy");
}

// A request that fails keeps no key: the same key is handled afresh.
TEST_F(IdempotencyTest, FailedRequestKeepsNoKey) {
  const std::string no_type = R"({"service_id":5,"sys_name":"farm","pasture_id":99,"keys":[]})";
  const std::string short_content = R"({"service_id":5,"sys_name":"farm","pasture_id":12,"keys":["a","b"],"content":[]})";
  for (const auto& failing : {no_type, short_content, std::string("{")}) {
    auto r = PostMessage(failing, "retry-me");
    EXPECT_EQ(r.status, 400) << failing;
    EXPECT_EQ(Scalar("select count(*) from idempotency_key"), "0") << failing;
  }
  EXPECT_EQ(PostMessage(kFarmMessage, "retry-me").body, Stored(1));
  EXPECT_EQ(Scalar("select count(*) from message"), "1");
}

TEST_F(IdempotencyTest, MalformedKeysAre400) {
  const std::pair<std::string, std::string> cases[] = {
      {"Idempotency-Key;", "Idempotency-Key is empty"},  // curl's form of an empty header
      {"Idempotency-Key: " + std::string(256, 'k'), "Idempotency-Key is longer than 255 bytes"},
      {"Idempotency-Key: a\tb", "Idempotency-Key holds a control character"},
  };
  for (const auto& [header, message] : cases) {
    auto r = HttpRequest("POST", service_->Base() + "/notice/message", kFarmMessage,
                         {"Content-Type: application/json", header});
    EXPECT_EQ(r.status, 400) << header;
    EXPECT_EQ(r.body, R"({"success":false,"code":400,"message":")" + message + R"(","data":null})");
  }
  auto twice = HttpRequest("POST", service_->Base() + "/notice/message", kFarmMessage,
                           {"Content-Type: application/json", "Idempotency-Key: a", "Idempotency-Key: a"});
  EXPECT_EQ(twice.body, R"({"success":false,"code":400,"message":"Idempotency-Key is sent more than once","data":null})");
  EXPECT_EQ(Scalar("select count(*) from message"), "0");
  // 255 bytes are a key.
  EXPECT_EQ(PostMessage(kFarmMessage, std::string(255, 'k')).body, Stored(1));
}

// The first request of the key is held inside its transaction (the message
// table is locked) while the others arrive: they wait for it and then
// answer its answer, or 422 for another body.
TEST_F(IdempotencyTest, ConcurrentRequestsOfOneKeyStoreOneMessage) {
  auto locker = Session();
  locker->Query("LOCK TABLES message WRITE");
  HttpResponse first;
  std::thread holder([&] { first = PostMessage(kFarmMessage, "burst"); });
  bool held = WaitFor([&] { return Running("INSERT INTO `message`") == 1; }, 10s);
  if (!held) locker->Query("UNLOCK TABLES");
  ASSERT_TRUE(held) << "the first request never reached its message insert";

  constexpr int kRequests = 20;
  std::vector<HttpResponse> answers(kRequests);
  std::latch start(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The last one sends another body under the key.
      answers[i] = PostMessage(i == kRequests - 1 ? kFarmMessage + "\n" : kFarmMessage, "burst");
    });
  }
  // Of the pool's 8 connections the holder has one, the reminder job and
  // the cleanup may hold one each: at least 5 wait on the key.
  bool waiting = WaitFor([&] { return Running("insert into idempotency_key") >= 5; }, 10s);
  locker->Query("UNLOCK TABLES");
  holder.join();
  for (auto& t : threads) t.join();

  EXPECT_TRUE(waiting) << "the requests did not wait for the first one";
  EXPECT_EQ(first.body, Stored(1));
  for (int i = 0; i < kRequests - 1; ++i) {
    EXPECT_EQ(answers[i].status, 200) << i;
    EXPECT_EQ(answers[i].body, Stored(1)) << i;
  }
  EXPECT_EQ(answers[kRequests - 1].body, kReused);
  EXPECT_EQ(Scalar("select count(*) from message"), "1");
  EXPECT_EQ(Scalar("select count(*) from idempotency_key"), "1");
}

// The same without any holding: twenty requests of one key at once.
TEST_F(IdempotencyTest, SimultaneousRequestsOfOneKeyAnswerOneId) {
  constexpr int kRequests = 20;
  std::vector<HttpResponse> answers(kRequests);
  std::latch start(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = PostMessage(kFarmMessage, "at-once");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.body, Stored(1));
  EXPECT_EQ(Scalar("select count(*) from message"), "1");
  EXPECT_EQ(Scalar("select count(*) from idempotency_key"), "1");
}

// The first request of the key fails after claiming it (no type for its
// keys) while two others wait: one of them takes the key over, the other
// answers the same.
TEST_F(IdempotencyTest, WaitersTakeOverTheKeyOfAFailedRequest) {
  const std::string no_type = R"({"service_id":5,"sys_name":"farm","pasture_id":99,"keys":[]})";
  auto locker = Session();
  locker->Query("LOCK TABLES message_type WRITE");
  HttpResponse failed;
  std::thread holder([&] { failed = PostMessage(no_type, "taken-over"); });
  bool held = WaitFor([&] { return Running("SELECT * FROM `message_type`") == 1; }, 10s);
  if (!held) locker->Query("UNLOCK TABLES");
  ASSERT_TRUE(held) << "the first request never reached its type lookup";
  HttpResponse waiters[2];
  std::thread a([&] { waiters[0] = PostMessage(kFarmMessage, "taken-over"); });
  std::thread b([&] { waiters[1] = PostMessage(kFarmMessage, "taken-over"); });
  bool waiting = WaitFor([&] { return Running("insert into idempotency_key") == 2; }, 10s);
  locker->Query("UNLOCK TABLES");
  holder.join();
  a.join();
  b.join();

  EXPECT_TRUE(waiting) << "the two did not wait for the first one";
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(waiters[0].body, Stored(1));
  EXPECT_EQ(waiters[1].body, Stored(1));
  EXPECT_EQ(Scalar("select count(*) from message"), "1");
  EXPECT_EQ(Scalar("select count(*) from idempotency_key"), "1");
}

TEST_F(IdempotencyTest, ExpiredKeysAreRemovedInTheBackground) {
  ASSERT_EQ(PostMessage(kFarmMessage, "young").body, Stored(1));
  db_->Admin().Query(
      "insert into idempotency_key (sys_name,idem_key,request_sha256,status,response,created_at) values "
      "('farm','old','x',200,'{}',now(3) - interval 25 hour),"
      "('farm','nearly','x',200,'{}',now(3) - interval 23 hour)");
  EXPECT_TRUE(WaitFor([&] { return Scalar("select count(*) from idempotency_key where idem_key='old'") == "0"; }, 10s));
  EXPECT_EQ(Scalar("select group_concat(idem_key order by id) from idempotency_key"), "young,nearly");
  EXPECT_TRUE(service_->Proc().WaitForOutput("[INFO] idempotency: removed 1 expired keys"));
}

// A key older than 24 hours that the cleanup has not removed yet is free:
// its request is handled afresh, whatever it sent before.
TEST(IdempotencyExpiry, AnExpiredKeyNotYetRemovedIsFree) {
  TestDatabase* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  db->Truncate();
  Simulator sim;
  ServiceUnderTest service(*db, sim);  // the first cleanup comes after a minute
  db->Admin().Query(
      "insert into message_type (service_id,sys_name,pasture_id,template_id) values (5,'farm',12,'T1');"
      "insert into idempotency_key (sys_name,idem_key,request_sha256,status,response,created_at) values "
      "('farm','stale','x',200,'stale answer',now(3) - interval 25 hour)");
  auto r = HttpRequest("POST", service.Base() + "/notice/message", kFarmMessage,
                       {"Content-Type: application/json", "Idempotency-Key: stale"});
  EXPECT_EQ(r.body, Stored(1));
  EXPECT_EQ(db->Admin().Scalar("select concat_ws('|',count(*),max(message_id),max(created_at) > now() - interval 1 minute) "
                               "from idempotency_key"),
            "1|1|1");
}

}  // namespace
}  // namespace wxnotice::tests
