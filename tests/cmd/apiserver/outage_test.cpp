// The real binary on a MariaDB of the test's own that freezes (SIGSTOP),
// dies and comes back: every wait bounded, the outage answer, work that
// needs no database served throughout, and only acknowledged posts stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/apiserver/server/raw_client.h"
#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kOutageBody[] =
    R"({"success":false,"code":503,"message":"database unavailable","data":null})";

// Threads and open descriptors of a process, as the kernel counts them.
struct ProcessLoad {
  int threads = 0;
  int fds = 0;
};

ProcessLoad LoadOf(pid_t pid) {
  ProcessLoad load;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) load.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++load.fds;
  }
  return load;
}

std::string PostOf(const std::string& tag) {
  std::string body = R"({"service_id":5,"sys_name":"farm","pasture_id":12,"msg_type_id":1,)"
                     R"("keys":["first"],"content":[{"value":")" +
                     tag + R"("}],"target":["oUser1"]})";
  return "POST /notice/message HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What one post's client saw.
struct Outcome {
  std::string tag;
  int status = 0;  // 0: no answer within the client's patience
  std::string body;
  Clock::time_point sent;
  Clock::duration took{};
};

// One post on a connection of its own, given up after `patience`.
Outcome Post(int port, const std::string& tag, std::chrono::milliseconds patience) {
  Outcome outcome{tag, 0, "", Clock::now(), {}};
  RawConnection conn(port);
  if (conn.Send(PostOf(tag))) {
    if (auto r = conn.ReadResponse(patience)) {
      outcome.status = r->status;
      outcome.body = r->body;
    }
  }
  outcome.took = Clock::now() - outcome.sent;
  return outcome;
}

// A value of the service's metrics, -1 when absent.
double Metric(const std::string& base, const std::string& series) {
  auto text = HttpRequest("GET", base + "/metrics").body;
  auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 15s) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class OutageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PrivateServer::Available() || !TestDatabase::Shared()) return;
    // A server that could not start fails every case rather than skip it.
    try {
      server_ = new PrivateServer();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!PrivateServer::Available()) GTEST_SKIP() << "mariadbd is not installed";
    if (!TestDatabase::Shared()) GTEST_SKIP() << kNoTestServer;
    ASSERT_TRUE(server_) << "the private server did not start: " << start_error_;
    // Delayed by a year: the reminder job sends nothing meanwhile.
    Admin()->Query(
        "DELETE FROM message; DELETE FROM message_type; INSERT INTO message_type "
        "(sys_name,pasture_id,service_id,template_id,remind_type,cycle_type,delay_time) "
        "VALUES ('farm',12,5,'T1',2,1,525600)");
  }

  void TearDown() override {
    if (server_) server_->Thaw();  // a failed case leaves no frozen server behind
  }

  std::unique_ptr<ServiceUnderTest> StartService(const std::string& db_keys,
                                                 const std::string& extra_tables = "") {
    ServiceUnderTest::Options options;
    options.dsn = server_->Dsn();
    options.db_keys = db_keys;
    options.extra_tables = extra_tables;
    return std::make_unique<ServiceUnderTest>(*TestDatabase::Shared(), sim_, options);
  }

  static int PortOf(const ServiceUnderTest& service) {
    return std::stoi(service.Base().substr(service.Base().rfind(':') + 1));
  }

  // A session of its own on the private server, which may have restarted.
  static std::unique_ptr<AdminSession> Admin() {
    return AdminSession::Tcp("127.0.0.1", server_->Port(), "wxnotice", server_->Password(),
                             "wxnotice");
  }

  // The tags of the stored messages.
  static std::set<std::string> StoredTags() {
    std::set<std::string> tags;
    std::regex value(R"re("value":"([a-z]+-\d+)")re");
    for (const auto& row : Admin()->Query("SELECT msg_content FROM message")) {
      std::smatch m;
      if (row[0] && std::regex_search(*row[0], m, value)) tags.insert(m[1]);
    }
    return tags;
  }

  static inline PrivateServer* server_ = nullptr;
  static inline std::string start_error_;
  Simulator sim_;
};

TEST_F(OutageTest, AFrozenDatabaseLeavesTheRestServedEveryPostBoundedAndNothingStoredUnacknowledged) {
  constexpr auto kAcquire = 1s;
  constexpr auto kRead = 2s;
  constexpr auto kMargin = 500ms;
  constexpr int kActive = 4;
  constexpr int kMaxPending = 8;
  constexpr int kClients = 24;  // twice what the database lane admits
  constexpr auto kFreeze = 20s;
  auto service = StartService("active = 4\nidle = 4\nacquire_timeout = 1\nconnect_timeout = 1\n"
                              "read_timeout = 2\nwrite_timeout = 2\n",
                              "\n[http]\nmax_pending = 8\n");
  const int port = PortOf(*service);
  const pid_t pid = service->Proc().Pid();
  for (int i = 0; i < 2 * kActive; ++i) ASSERT_EQ(Post(port, "w-" + std::to_string(i), 5s).status, 200);
  const ProcessLoad baseline = LoadOf(pid);

  std::atomic<bool> stop{false};
  std::atomic<bool> frozen{false};
  std::atomic<int> next_tag{0};
  std::mutex mu;
  std::vector<Outcome> outcomes;
  std::vector<double> probe_ms;  // while frozen
  int probe_failures = 0;
  ProcessLoad most;

  // Retrying clients: each gives up after 3 s (longer than any bound of the
  // service) and tries again at once; after a 503 it waits a fifth of the
  // Retry-After.
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto outcome = Post(port, "t-" + std::to_string(next_tag++), 3s);
        bool refused = outcome.status == 503;
        {
          std::lock_guard lock(mu);
          outcomes.push_back(std::move(outcome));
        }
        if (refused) std::this_thread::sleep_for(200ms);
      }
    });
  }
  // What needs no database, on one kept-alive connection.
  threads.emplace_back([&] {
    auto conn = std::make_unique<RawConnection>(port);
    for (int i = 0; !stop; ++i) {
      const char* request = i % 2 ? "GET /wx HTTP/1.1\r\nHost: t\r\n\r\n"
                                  : "OPTIONS /notice/message HTTP/1.1\r\nHost: t\r\nOrigin: o\r\n\r\n";
      bool during = frozen;
      auto start = Clock::now();
      auto r = conn->Send(request) ? conn->ReadResponse(5s) : std::nullopt;
      auto took = Clock::now() - start;
      if (during && frozen) {
        std::lock_guard lock(mu);
        probe_ms.push_back(Millis(took));
        if (!r || r->status != 200) ++probe_failures;
      }
      if (!r) conn = std::make_unique<RawConnection>(port);
      std::this_thread::sleep_for(20ms);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      if (frozen) {
        auto load = LoadOf(pid);
        std::lock_guard lock(mu);
        most.threads = std::max(most.threads, load.threads);
        most.fds = std::max(most.fds, load.fds);
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  std::this_thread::sleep_for(2s);  // the service under load before the freeze
  server_->Freeze();
  const auto frozen_at = Clock::now();
  frozen = true;
  std::this_thread::sleep_for(kFreeze);
  frozen = false;
  server_->Thaw();
  const auto thawed_at = Clock::now();
  // Served again once the database is back.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return std::any_of(outcomes.begin(), outcomes.end(), [&](const Outcome& o) {
      return o.status == 200 && o.sent > thawed_at;
    });
  }));
  stop = true;
  for (auto& t : threads) t.join();

  // Every client that waited got its answer, within the service's bounds.
  // Only posts whose statement went out on a connection opened before the
  // freeze wait for the read limit (a batch of posts shares one); each such
  // connection is given up after its time-out, so that once the pool's
  // connections have all been tried, every post is refused within the
  // acquire bound.
  std::map<int, int> by_status;
  int slow = 0;  // 503s past the acquire bound
  Clock::duration slowest{};
  for (const auto& o : outcomes) {
    ++by_status[o.status];
    if (o.status != 503) continue;
    EXPECT_EQ(o.body, kOutageBody);
    slowest = std::max(slowest, o.took);
    if (o.took > kAcquire + kMargin) {
      ++slow;
      EXPECT_LT(o.sent, frozen_at + kActive * kRead) << o.tag << " waited for the read limit late in the freeze";
    }
  }
  EXPECT_EQ(by_status.count(0), 0u) << "clients gave up waiting";
  EXPECT_EQ(by_status.size(), 2u) << "answers other than 200 and 503";
  EXPECT_LE(slowest, kRead + kMargin);
  for (const auto& o : outcomes) {
    bool while_frozen = o.sent > frozen_at + 100ms && o.sent + o.took < thawed_at;
    if (while_frozen) {
      EXPECT_EQ(o.status, 503) << o.tag;
    }
  }

  // Work that needs no database never waited behind it.
  ASSERT_FALSE(probe_ms.empty());
  EXPECT_EQ(probe_failures, 0);
  // Under 50 ms; a rare pause of a shared machine's scheduler is let
  // through, but nothing near the database's bounds (a second and more).
  std::sort(probe_ms.begin(), probe_ms.end());
  double slowest_probe = probe_ms.back();
  double p99_probe = probe_ms[probe_ms.size() * 99 / 100];
  EXPECT_LT(p99_probe, 50.0);
  EXPECT_LT(slowest_probe, 250.0);

  // Bounded while frozen; the burst's threads given back afterwards.
  const int lane = kActive + kMaxPending;
  EXPECT_LE(most.threads, baseline.threads + lane + kActive + 8);
  EXPECT_LE(most.fds, baseline.fds + kClients + 1 + 2 * kActive + 16);
  EXPECT_TRUE(Eventually([&] { return LoadOf(pid).threads <= baseline.threads + 2; }, 20s))
      << LoadOf(pid).threads << " threads, " << baseline.threads << " before";
  const ProcessLoad after = LoadOf(pid);

  // Stored is what was acknowledged. A commit the server had taken in when
  // it froze is carried out at the thaw though its client got a 503 at the
  // read limit: such in-doubt writes are the only extra ones.
  std::set<std::string> stored = StoredTags(), acknowledged;
  std::map<std::string, const Outcome*> by_tag;
  for (const auto& o : outcomes) {
    by_tag[o.tag] = &o;
    if (o.status == 200) acknowledged.insert(o.tag);
  }
  int stored_posts = 0, in_doubt = 0;
  for (const auto& tag : stored) {
    if (!tag.starts_with("t-")) continue;
    ++stored_posts;
    if (acknowledged.count(tag)) continue;
    ++in_doubt;
    ASSERT_TRUE(by_tag.count(tag)) << tag;
    EXPECT_GE(by_tag[tag]->took, kRead - 300ms)
        << tag << " stored though answered 503 after " << Millis(by_tag[tag]->took) << " ms";
  }
  for (const auto& tag : acknowledged) EXPECT_TRUE(stored.count(tag)) << tag << " acknowledged, not stored";

  std::ostringstream figures;
  figures << "freeze of " << kFreeze.count() << " s with " << kClients << " clients: threads "
          << baseline.threads << " before, " << most.threads << " at most, " << after.threads
          << " after; descriptors " << baseline.fds << " before, " << most.fds << " at most, "
          << after.fds << " after; answers";
  for (const auto& [status, count] : by_status) figures << " " << status << ": " << count;
  figures << "; slowest 503 " << Millis(slowest) << " ms, " << slow << " past the acquire bound"
          << "; probes " << probe_ms.size() << ", 99% within " << p99_probe << " ms, slowest "
          << slowest_probe << " ms"
          << "; stored " << stored_posts << ", acknowledged " << acknowledged.size()
          << ", in doubt " << in_doubt;
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());
}

// On a healthy database a burst on the database lane far beyond the pool's
// connections waits its turn (each request takes milliseconds) instead of
// being refused: type reads, keyed posts (a transaction each), plain posts
// (stored in batches, whose queue admits by the age of its oldest post, not
// by its length), then reads again.
TEST_F(OutageTest, ABurstOfAHundredOnTenConnectionsIsServedWhole) {
  auto service = StartService("active = 10\nidle = 10\n");
  const int port = PortOf(*service);
  const std::string read = "GET /notice/msgtype?sys_name=farm HTTP/1.1\r\nHost: t\r\n\r\n";
  enum Kind { kRead, kKeyed, kPlain };
  for (Kind kind : {kRead, kKeyed, kPlain, kPlain, kRead}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    Admin()->Query("DELETE FROM message");
    constexpr int kBurst = 100;
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < kBurst; ++i) conns.push_back(std::make_unique<RawConnection>(port));
    // Every request is sent before any answer is read.
    for (int i = 0; i < kBurst; ++i) {
      std::string post = PostOf("b-" + std::to_string(i));
      if (kind == kKeyed) post.insert(post.find("\r\n") + 2, "Idempotency-Key: b-" + std::to_string(i) + "\r\n");
      ASSERT_TRUE(conns[i]->Send(kind == kRead ? read : post));
    }
    std::map<int, int> by_status;
    for (auto& conn : conns) {
      auto r = conn->ReadResponse(10s);
      ++by_status[r ? r->status : 0];
    }
    EXPECT_EQ(by_status, (std::map<int, int>{{200, kBurst}}));
    if (kind != kRead) {
      EXPECT_EQ(StoredTags().size(), static_cast<size_t>(kBurst));
    }
  }
}

TEST_F(OutageTest, AWriteWhoseClientLeftWhileWaitingForAConnectionIsNotSent) {
  auto service = StartService("active = 1\nidle = 1\nacquire_timeout = 10\nread_timeout = 5\n");
  const int port = PortOf(*service);
  const std::string base = service->Base();
  ASSERT_EQ(Post(port, "w-1", 5s).status, 200);

  server_->Freeze();
  // The first post's lookup talks to the frozen server on the only connection.
  std::optional<Outcome> patient;
  std::thread first([&] { patient = Post(port, "a-1", 20s); });
  ASSERT_TRUE(Eventually([&] { return Metric(base, R"(wxnotice_db_pool_connections{state="idle"})") == 0; }));
  {
    // The second waits for that connection; its client gives up.
    RawConnection leaving(port);
    ASSERT_TRUE(leaving.Send(PostOf("b-1")));
    ASSERT_TRUE(Eventually([&] { return Metric(base, "wxnotice_db_pool_waiting") == 1; }));
  }
  server_->Thaw();
  first.join();
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->status, 200) << patient->body;
  // The second request ends without a write once it has its connection.
  EXPECT_TRUE(service->Proc().WaitForOutput("the requester left before the statement was sent"));
  EXPECT_EQ(StoredTags(), (std::set<std::string>{"w-1", "a-1"}));
}

TEST_F(OutageTest, AStoppedDatabaseIsAnswered503AtOnceInCondensedLinesAndARestartedOneServesAgain) {
  auto service = StartService("active = 4\nidle = 4\n");
  const int port = PortOf(*service);
  ASSERT_EQ(Post(port, "w-1", 5s).status, 200);
  server_->Stop();

  // The outage answer, byte for byte (but the date).
  RawConnection conn(port);
  ASSERT_TRUE(conn.Send(PostOf("s-0")));
  auto r = conn.ReadResponse(5s);
  ASSERT_TRUE(r);
  std::regex date("\r\nDate: [^\r]*");
  EXPECT_EQ(std::regex_replace(r->head, date, "\r\nDate: *"),
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Retry-After: 1\r\n"
            "Date: *\r\n"
            "Content-Length: 73");
  EXPECT_EQ(r->body, kOutageBody);
  EXPECT_EQ(r->body.find(std::to_string(server_->Port())), std::string::npos);

  // A flood of failing posts: answered at once, its ERROR lines condensed.
  const auto flood = 2500ms;
  auto start = Clock::now();
  int posts = 0;
  while (Clock::now() - start < flood) {
    auto o = Post(port, "s-" + std::to_string(++posts), 5s);
    ASSERT_EQ(o.status, 503);
    EXPECT_LT(o.took, 500ms);
  }
  std::string out = service->Proc().Stdout();
  // The cause is logged, with the server's address, for the operator.
  EXPECT_NE(out.find("Can't connect to server on '127.0.0.1'"), std::string::npos);
  std::map<std::string, int> lines;  // ERROR lines by their text after the position
  std::regex error_line(R"(\S+:\d+: \[ERROR\] ([^\n]*?)(?: \((\d+) identical lines left out\))?\n)");
  int left_out = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), error_line), end; it != end; ++it) {
    ++lines[(*it)[1]];
    if ((*it)[2].matched) left_out += std::stoi((*it)[2]);
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  for (const auto& [text, count] : lines) EXPECT_LE(count, seconds + 2) << text;
  EXPECT_GT(left_out, posts / 2) << out.substr(0, 4000);

  server_->Start();
  EXPECT_TRUE(Eventually([&] { return Post(port, "r-1", 5s).status == 200; }));
  EXPECT_EQ(StoredTags().count("r-1"), 1u);
  EXPECT_EQ(StoredTags().count("s-1"), 0u);
}

}  // namespace
}  // namespace wxnotice::tests
