// Posts that arrive together are stored together, and the message types
// they need are looked up again within [db] type_cache_seconds: against the
// real binary and MariaDB.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

std::string MessageBody(int service_id, const std::string& openid) {
  return R"({"service_id":)" + std::to_string(service_id) +
         R"(,"sys_name":"farm","pasture_id":12,"keys":["first"],"content":[{"value":")" + openid +
         R"("}],"target":[")" + openid + R"("]})";
}

// The id of a stored message's answer, else -1.
int64_t IdOf(const HttpResponse& r) {
  std::smatch m;
  static const std::regex stored(R"(^\{"success":true,"code":200,"message":"ok","data":\{"id":(\d+)\}\}$)");
  return std::regex_match(r.body, m, stored) ? std::stoll(m[1]) : -1;
}

// A value of the service's metrics text, 0 when absent.
double MetricValue(const std::string& text, const std::string& name) {
  std::smatch m;
  std::regex line("(^|\n)" + name + " ([0-9.e+]+)");
  return std::regex_search(text, m, line) ? std::stod(m[2]) : 0;
}

class MessageBatchTest : public ServiceSuite {
 protected:

  HttpResponse Post(const ServiceUnderTest& service, const std::string& path, const std::string& body) {
    return HttpRequest("POST", service.Base() + path, body, kJson);
  }
  std::string Scalar(const std::string& sql) { return db_->Admin().Scalar(sql).value_or("NULL"); }

  void PostType(const ServiceUnderTest& service, int service_id, const std::string& template_id) {
    auto r = Post(service, "/notice/msgtype",
                  R"({"service_id":)" + std::to_string(service_id) +
                      R"(,"sys_name":"farm","pasture_id":12,"remind_type":0,"push_time":"09:00","template_id":")" +
                      template_id + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Posts one message per openid, all at once, while the message table is
  // locked, so that they wait for the database together; the answers come
  // in the order of openids.
  std::vector<HttpResponse> PostTogether(const std::vector<std::string>& openids) {
    db_->Admin().Query("LOCK TABLES message WRITE");
    std::vector<HttpResponse> answers(openids.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < openids.size(); ++i) {
      clients.emplace_back([&, i] { answers[i] = Post(*service_, "/notice/message", MessageBody(5, openids[i])); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    db_->Admin().Query("UNLOCK TABLES");
    for (auto& client : clients) client.join();
    return answers;
  }

};


TEST_F(MessageBatchTest, PostsWaitingTogetherShareStatementsAndEachGetsItsOwnRow) {
  PostType(*service_, 5, "T1");
  std::vector<std::string> openids;
  for (int i = 0; i < 40; ++i) openids.push_back("o-" + std::to_string(i));
  std::string before = HttpRequest("GET", service_->Base() + "/metrics").body;

  auto answers = PostTogether(openids);

  std::set<int64_t> ids;
  for (size_t i = 0; i < answers.size(); ++i) {
    int64_t id = IdOf(answers[i]);
    ASSERT_GT(id, 0) << answers[i].status << " " << answers[i].body;
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " answered twice";
    // Read back: the row of the answered id holds this request's recipient.
    EXPECT_EQ(Scalar("select target from message where id=" + std::to_string(id)), R"([")" + openids[i] + R"("])");
  }
  EXPECT_EQ(Scalar("select count(*) from message"), std::to_string(openids.size()));

  std::string after = HttpRequest("GET", service_->Base() + "/metrics").body;
  double statements = MetricValue(after, "wxnotice_message_batch_rows_count") -
                      MetricValue(before, "wxnotice_message_batch_rows_count");
  double rows = MetricValue(after, "wxnotice_message_batch_rows_sum") -
                MetricValue(before, "wxnotice_message_batch_rows_sum");
  EXPECT_EQ(rows, static_cast<double>(openids.size()));
  EXPECT_LT(statements, static_cast<double>(openids.size()) / 2) << "posts that waited together went one by one";
}

// Posts wait to be stored as long as the queue moves, however many: a
// burst of 150 on 8 connections (once refused beyond active plus
// max_pending, 40 here) held back half a second by a locked table is
// stored whole.
TEST_F(MessageBatchTest, ABurstIsAdmittedByTheQueuesAgeNotItsLength) {
  PostType(*service_, 5, "T1");
  std::vector<std::string> openids;
  for (int i = 0; i < 150; ++i) openids.push_back("o-" + std::to_string(i));
  auto answers = PostTogether(openids);
  std::map<int, int> by_status;
  for (const auto& answer : answers) ++by_status[answer.status];
  EXPECT_EQ(by_status, (std::map<int, int>{{200, 150}}));
  EXPECT_EQ(Scalar("select count(*) from message"), "150");
}

// A row the server refuses fails its own post only, with the answer it
// gets when posted alone; the rest of its batch is stored.
TEST_F(MessageBatchTest, ARefusedRowFailsOnlyItsOwnPost) {
  PostType(*service_, 5, "T1");
  db_->Admin().Query(
      "CREATE TRIGGER refuse_marked BEFORE INSERT ON message FOR EACH ROW "
      "IF NEW.target LIKE '%o-refused%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused row'; END IF");
  struct DropTrigger {
    TestDatabase* db;
    ~DropTrigger() { db->Admin().Query("DROP TRIGGER IF EXISTS refuse_marked"); }
  } drop{db_};

  HttpResponse alone = Post(*service_, "/notice/message", MessageBody(5, "o-refused"));
  ASSERT_EQ(alone.status, 400) << alone.body;
  ASSERT_NE(alone.body.find("refused row"), std::string::npos) << alone.body;

  std::vector<std::string> openids;
  for (int i = 0; i < 12; ++i) openids.push_back(i == 5 ? "o-refused" : "o-" + std::to_string(i));
  auto answers = PostTogether(openids);

  for (size_t i = 0; i < answers.size(); ++i) {
    if (openids[i] == "o-refused") {
      EXPECT_EQ(answers[i].status, alone.status);
      EXPECT_EQ(answers[i].body, alone.body);
      continue;
    }
    int64_t id = IdOf(answers[i]);
    ASSERT_GT(id, 0) << answers[i].body;
    EXPECT_EQ(Scalar("select target from message where id=" + std::to_string(id)), R"([")" + openids[i] + R"("])");
  }
  EXPECT_EQ(Scalar("select count(*) from message"), std::to_string(openids.size() - 1));
  EXPECT_EQ(Scalar("select count(*) from message where target like '%o-refused%'"), "0");
}

// Once one statement of a batch timed out, the rest of the batch is
// answered at once: each further statement would wait the read limit again
// on another connection, past what a client waits for. Rows of the first
// two posts wait for the lock "first" and every other row for "rest", both
// held here, so that the other posts queue up behind the first two and go
// as one batch, split into statements of 32, 12 and 1 rows.
TEST_F(MessageBatchTest, ABatchWhoseStatementTimedOutIsAnsweredAtOnce) {
  ServiceUnderTest::Options options;
  options.db_keys = "active = 8\nidle = 4\nread_timeout = 2\n";
  ServiceUnderTest service(*db_, *sim_, options);
  PostType(service, 5, "T1");
  auto& admin = db_->Admin();
  admin.Query(
      "CREATE TRIGGER gate BEFORE INSERT ON message FOR EACH ROW BEGIN "
      "IF NEW.target LIKE '%o-first%' THEN SET @g = GET_LOCK('first', 10); SET @g = RELEASE_LOCK('first'); "
      "ELSE SET @g = GET_LOCK('rest', 3); SET @g = RELEASE_LOCK('rest'); END IF; END");
  struct DropTrigger {
    TestDatabase* db;
    ~DropTrigger() { db->Admin().Query("DROP TRIGGER IF EXISTS gate"); }
  } drop{db_};
  admin.Query("SELECT GET_LOCK('first', 1), GET_LOCK('rest', 1)");

  constexpr int kPosts = 47;
  std::vector<HttpResponse> answers(kPosts);
  std::vector<std::chrono::milliseconds> took(kPosts);
  std::vector<std::thread> clients;
  for (int i = 0; i < kPosts; ++i) {
    clients.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      answers[i] = Post(service, "/notice/message", MessageBody(5, (i < 2 ? "o-first-" : "o-") + std::to_string(i)));
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
    if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  admin.Query("SELECT RELEASE_LOCK('first')");
  for (auto& client : clients) client.join();
  admin.Query("SELECT RELEASE_LOCK('rest')");

  for (int i = 0; i < kPosts; ++i) {
    EXPECT_EQ(answers[i].status, i < 2 ? 200 : 503) << i << ": " << answers[i].body;
    // Queued at once, sent half a second later, timed out two seconds after.
    EXPECT_LT(took[i].count(), 3500) << "post " << i << " waited for a further statement";
  }
}

// The bodies that posts waiting for the database hold are bounded in
// bytes: beyond [http] max_database_body_bytes a post is answered 503 at
// once, and the bytes come free as the waiting posts are answered.
TEST_F(MessageBatchTest, BodiesWaitingForTheDatabaseAreBoundedInBytes) {
  ServiceUnderTest::Options options;
  options.extra_tables = "\n[http]\nmax_database_body_bytes = 100000\n";
  ServiceUnderTest service(*db_, *sim_, options);
  PostType(service, 5, "T1");
  // About 40 kB each: two fit, a third would not.
  auto large = [](int i) {
    return R"({"service_id":5,"sys_name":"farm","pasture_id":12,"keys":["first"],"content":[{"value":")" +
           std::string(40000, 'x') + R"("}],"target":["o-)" + std::to_string(i) + R"("]})";
  };
  db_->Admin().Query("LOCK TABLES message WRITE");
  struct Unlock {
    TestDatabase* db;
    ~Unlock() { db->Admin().Query("UNLOCK TABLES"); }
  } unlock{db_};

  constexpr int kPosts = 5;
  std::vector<HttpResponse> answers(kPosts);
  std::vector<std::thread> clients;
  for (int i = 0; i < kPosts; ++i) {
    clients.emplace_back([&, i] { answers[i] = Post(service, "/notice/message", large(i)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in order
  }
  for (int i = 2; i < kPosts; ++i) clients[i].join();  // refused without waiting for the table
  db_->Admin().Query("UNLOCK TABLES");
  for (int i = 0; i < 2; ++i) clients[i].join();

  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(answers[i].status, i < 2 ? 200 : 503) << i << ": " << answers[i].body;
  EXPECT_EQ(Post(service, "/notice/message", large(kPosts)).status, 200) << "the held bytes came free";
  EXPECT_EQ(Scalar("select count(*) from message"), "3");
}

// A type changed behind the service's back is seen within
// type_cache_seconds; one changed through the service at once.
TEST_F(MessageBatchTest, KeptTypesAreBoundedInAge) {
  ServiceUnderTest::Options options;
  options.type_cache_seconds = 1;
  ServiceUnderTest cached(*db_, *sim_, options);
  auto template_of = [&](const HttpResponse& r) {
    int64_t id = IdOf(r);
    EXPECT_GT(id, 0) << r.body;
    return Scalar("select json_value(msg_content,'$.template_id') from message where id=" + std::to_string(id));
  };
  using Clock = std::chrono::steady_clock;

  PostType(cached, 5, "T1");
  auto kept_at = Clock::now();
  EXPECT_EQ(template_of(Post(cached, "/notice/message", MessageBody(5, "o1"))), "T1");
  db_->Admin().Query("update message_type set template_id='T2' where service_id=5");
  auto soon = Post(cached, "/notice/message", MessageBody(5, "o2"));
  if (Clock::now() - kept_at < std::chrono::milliseconds(500)) {
    EXPECT_EQ(template_of(soon), "T1");
  }
  std::this_thread::sleep_until(kept_at + std::chrono::milliseconds(1200));
  EXPECT_EQ(template_of(Post(cached, "/notice/message", MessageBody(5, "o3"))), "T2");

  // A change made through the service clears what it kept.
  PostType(cached, 5, "T3");
  EXPECT_EQ(template_of(Post(cached, "/notice/message", MessageBody(5, "o4"))), "T3");

  // That keys have no type is kept for no longer either.
  const std::string no_type = R"({"success":false,"code":400,"message":"没有匹配的消息类型","data":null})";
  EXPECT_EQ(Post(cached, "/notice/message", MessageBody(6, "o5")).body, no_type);
  auto missing_at = Clock::now();
  db_->Admin().Query(
      "insert into message_type (service_id,sys_name,pasture_id,template_id) values (6,'farm',12,'T6')");
  std::this_thread::sleep_until(missing_at + std::chrono::milliseconds(1200));
  EXPECT_EQ(template_of(Post(cached, "/notice/message", MessageBody(6, "o6"))), "T6");
}

}  // namespace
}  // namespace wxnotice::tests
