// A graceful stop under load: every post the service stored was answered,
// and every post answered was stored. A request read just before a drain
// or a time-out closed its connection must not run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/apiserver/server/raw_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono_literals;

std::string TaggedPost(const std::string& tag) {
  std::string body = R"({"service_id":5,"sys_name":"farm","pasture_id":12,"keys":["first"],)"
                     R"("content":[{"value":"v"}],"target":[")" +
                     tag + R"("]})";
  return "POST /notice/message HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Clients that post uniquely tagged messages over kept-alive connections
// until the service stops accepting, remembering the tags answered 200.
class TaggedLoad {
 public:
  TaggedLoad(int port, int clients) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c] { Client(port, c); });
    }
  }
  ~TaggedLoad() { Join(); }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int Sent() const { return sent_; }
  std::set<std::string> Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  void Client(int port, int client) {
    int n = 0;
    while (true) {
      RawConnection conn(port);
      if (!conn.Connected()) return;  // the listener is gone
      bool open = true;
      while (open) {
        std::string tag = "t" + std::to_string(client) + "-" + std::to_string(n++);
        if (!conn.Send(TaggedPost(tag))) break;
        ++sent_;
        auto r = conn.ReadResponse(20s);
        if (!r) break;  // closed unanswered: a client would retry
        if (r->status == 200) {
          std::lock_guard lock(mu_);
          answered_.insert(tag);
        }
        open = r->headers["connection"] != "close";
      }
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<int> sent_{0};
  std::mutex mu_;
  std::set<std::string> answered_;
};

std::set<std::string> StoredTags(TestDatabase& db) {
  std::set<std::string> tags;
  for (const auto& row : db.Admin().Query("select json_unquote(json_extract(target,'$[0]')) from message")) {
    tags.insert(row[0].value_or(""));
  }
  return tags;
}

TEST(Drain, EveryPostStoredThroughSigtermWasAnsweredAndEveryAnsweredOneStored) {
  TestDatabase* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  db->Truncate();
  // Delayed by a year: the reminder job sends nothing meanwhile.
  db->Admin().Query(
      "insert into message_type (sys_name,pasture_id,service_id,template_id,remind_type,cycle_type,"
      "delay_time) values ('farm',12,5,'T1',2,1,525600)");
  Simulator sim;
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    db->Admin().Query("delete from message");
    ServiceUnderTest service(*db, sim);
    int port = std::stoi(service.Base().substr(service.Base().rfind(':') + 1));
    TaggedLoad load(port, 16);
    // Some posts answered, then the stop in the middle of the traffic.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (load.Sent() < 200 + 20 * run && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    service.Proc().Signal(SIGTERM);
    EXPECT_EQ(service.Proc().Wait(30s), 0) << service.Proc().Stdout();
    load.Join();
    auto answered = load.Answered();
    auto stored = StoredTags(*db);
    EXPECT_GT(answered.size(), 0u);
    std::vector<std::string> unanswered, unstored;
    for (const auto& tag : stored) {
      if (!answered.contains(tag)) unanswered.push_back(tag);
    }
    for (const auto& tag : answered) {
      if (!stored.contains(tag)) unstored.push_back(tag);
    }
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " posts stored but never answered, e.g. "
                                    << unanswered.front();
    EXPECT_TRUE(unstored.empty()) << unstored.size() << " posts answered but not stored";
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace wxnotice::tests
