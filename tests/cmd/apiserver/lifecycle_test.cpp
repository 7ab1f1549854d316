// The life of the real binary: start-up order, graceful stop on signals,
// health and readiness, and the metrics of known traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono_literals;

constexpr char kSendPath[] = "/cgi-bin/message/template/send";
constexpr char kQRCreatePath[] = "/cgi-bin/qrcode/create";
// The template message stored as msg_content by AddMessageTo.
constexpr char kContent[] = R"({"template_id":"T1","data":{"k":{"value":"v"}}})";

// The parts in the order they start.
const std::vector<std::string> kParts = {"log",         "database pool", "platform client",
                                         "service",     "scheduler",     "idempotency cleanup",
                                         "http engine", "listener"};

// The part names of the "start: " or "stop: " lines, in order.
std::vector<std::string> Steps(const std::string& out, const std::string& word) {
  std::vector<std::string> parts;
  // Matches "[DEBUG] start: part" or "[DEBUG] stop: part", where the part name is lower-case
  // letters and spaces, so the service must run at debug level.
  std::regex line("\\[DEBUG\\] " + word + ": ([a-z ]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    parts.push_back((*it)[1]);
  }
  return parts;
}

// Waits until cond holds; false when limit passes first.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit) {
  // cond is checked at least once even when limit is zero, and then every 20 ms until it holds or
  // the deadline passes.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A client connection that has had one answer and stays open, idle.
class IdleConnection {
 public:
  // Connects to loopback, sends one /healthz request and reads its answer. Failures are recorded
  // with EXPECT, so construction goes on even after an error.
  explicit IdleConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(write(fd_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // A single read, so the status line has to arrive in the first chunk.
    std::string answer = ReadSome();
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  }
  ~IdleConnection() { close(fd_); }
  // What the server sends next; empty once it has closed.
  std::string ReadSome() {
    char buffer[4096];
    // read blocks until data arrives; both end of stream (0) and an error (-1) give "", which the
    // SIGTERM test takes as closed.
    ssize_t n = read(fd_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Shared();
    if (!db_) GTEST_SKIP() << kNoTestServer;
    db_->Truncate();
  }

  std::unique_ptr<ServiceUnderTest> StartService(const std::string& extra_tables = "") {
    ServiceUnderTest::Options options;
    // Debug level is needed for the start and stop lines that Steps parses.
    options.args = {"-level", "debug"};
    options.extra_tables = extra_tables;
    return std::make_unique<ServiceUnderTest>(*db_, sim_, options);
  }

  // An immediate type of farm/12/5, and a message of it due now for one recipient.
  void AddImmediateType() {
    db_->Admin().Query(
        "insert into message_type (sys_name,pasture_id,service_id,template_id,remind_type) "
        "values ('farm',12,5,'T1',1)");
  }
  // The target is a JSON array with the one openid, and created_at is now(), so the message is due
  // at once.
  void AddMessageTo(const std::string& openid) {
    db_->Admin().Query(std::string("insert into message (sys_name,pasture_id,service_id,msg_content,target,"
                                   "created_at,updated_at) values ('farm',12,5,'") +
                       kContent + "','[\"" + openid + "\"]',now(),now())");
  }

  // Sends SIGTERM and waits for the exit status.
  static int Terminate(ServiceUnderTest& service, std::chrono::milliseconds limit = 15s) {
    service.Proc().Signal(SIGTERM);
    auto status = service.Proc().Wait(limit);
    EXPECT_TRUE(status) << "the service did not end";
    // -1 stands for "did not end in time" and fails any exit-code comparison.
    return status.value_or(-1);
  }

  TestDatabase* db_ = nullptr;
  Simulator sim_;
};

TEST_F(LifecycleTest, StartsInOrderAndStopsInReverseOnSigterm) {
  auto service = StartService();
  // Requests are sent only after the listener, the last part, has started.
  ASSERT_TRUE(service->Proc().WaitForOutput("start: listener"));
  EXPECT_EQ(HttpRequest("GET", service->Base() + "/healthz").body, "ok");
  EXPECT_EQ(Terminate(*service), 0);

  std::string out = service->Proc().Stdout();
  // Every part in kParts must start in that order and stop in the reverse order.
  EXPECT_EQ(Steps(out, "start"), kParts);
  std::vector<std::string> reverse(kParts.rbegin(), kParts.rend());
  EXPECT_EQ(Steps(out, "stop"), reverse);
  EXPECT_NE(out.find("[INFO] shutdown: Terminated received, draining (at most 20s)"), std::string::npos);
  EXPECT_NE(out.find("[INFO] shutdown: drained in "), std::string::npos) << out;
}

TEST_F(LifecycleTest, FailedStartStopsWhatStartedInReverse) {
  // The simulator's port is taken: the listener cannot start.
  TempDir dir;
  // The listen address reuses the simulator's port, which is already bound, so the last part
  // fails.
  auto conf = dir.Write("conf.toml", "listen = \"127.0.0.1:" + std::to_string(sim_.Port()) +
                                         "\"\n[db]\ndsn = \"" + db_->Dsn() + "\"\n");
  // The binary is run directly, not through ServiceUnderTest, since start-up is meant to fail
  // here.
  Process p(BuiltProgram("apiserver"), {"-conf", conf.string(), "-level", "debug"},
            {.cwd = dir.Path(), .env = {}});
  ASSERT_EQ(p.Wait(), 2);
  EXPECT_NE(p.Stderr().find("bind: address already in use"), std::string::npos) << p.Stderr();
  // Every part except the listener starts, and those that started are stopped in reverse.
  std::vector<std::string> started(kParts.begin(), kParts.end() - 1);
  EXPECT_EQ(Steps(p.Stdout(), "start"), started);
  std::vector<std::string> stopped(started.rbegin(), started.rend());
  EXPECT_EQ(Steps(p.Stdout(), "stop"), stopped);
}

TEST(SchemaCheck, MissingMigrationStopsStartUpNamingIt) {
  if (!TestDatabase::Shared()) GTEST_SKIP() << kNoTestServer;
  // Each case pairs SQL that removes one object a migration made with the exact one-line error
  // that start-up must print.
  struct {
    const char* change;
    const char* names;
  } cases[] = {
      {"drop table delivery", "the database lacks the table delivery: apply db/migrations/0001_delivery.sql"},
      {"alter table message drop column claimed_by",
       "the database lacks message.claimed_by: apply db/migrations/0001_delivery.sql"},
      {"drop table idempotency_key",
       "the database lacks the table idempotency_key: apply db/migrations/0002_idempotency.sql"},
      {"drop table job_run", "the database lacks the table job_run: apply db/migrations/0003_job_run.sql"},
      {"drop table operator_action",
       "the database lacks the table operator_action: apply db/migrations/0003_job_run.sql"},
      {"alter table message drop column next_check_at",
       "the database lacks message.next_check_at: apply db/migrations/0004_next_check.sql"},
      {"drop function message_next_check",
       "the database lacks the function message_next_check: apply db/migrations/0004_next_check.sql"},
      {"drop trigger message_rules_changed",
       "the database lacks the trigger message_rules_changed: apply db/migrations/0004_next_check.sql"},
      {"drop table wx_callback_seen",
       "the database lacks the table wx_callback_seen: apply db/migrations/0006_edges.sql"},
      {"drop table admin_session_ended",
       "the database lacks the table admin_session_ended: apply db/migrations/0006_edges.sql"},
      {"drop table message_recipient",
       "the database lacks the table message_recipient: apply db/migrations/0007_operator_lists.sql"},
      {"alter table operator_action drop key uk_operator_action_pending_retry, drop column pending_retry",
       "the database lacks operator_action.pending_retry: apply db/migrations/0007_operator_lists.sql"},
      {"drop trigger message_recipient_fill",
       "the database lacks the trigger message_recipient_fill: apply db/migrations/0007_operator_lists.sql"},
      {"drop table job_pause", "the database lacks the table job_pause: apply db/migrations/0005_job_pause.sql"},
  };
  for (const auto& c : cases) {
    // Each case builds its own TestDatabase and changes only it, so one removal cannot hide
    // another.
    TestDatabase old_schema;
    old_schema.Admin().Query(c.change);
    TempDir dir;
    auto conf = dir.Write("conf.toml", "listen = \"127.0.0.1:0\"\n[db]\ndsn = \"" + old_schema.Dsn() + "\"\n");
    Process p(BuiltProgram("apiserver"), {"-conf", conf.string()}, {.cwd = dir.Path(), .env = {}});
    // Exit code 2 and stderr holding only that line; port 0 matters little, since start-up must
    // stop before the listener.
    EXPECT_EQ(p.Wait(), 2) << c.change;
    EXPECT_EQ(p.Stderr(), std::string(c.names) + "\n") << c.change;
  }
}

TEST_F(LifecycleTest, SigtermDuringSlowSendsRecordsThemAndARestartSendsNoneAgain) {
  AddImmediateType();
  for (const char* to : {"oFirst", "oSecond"}) AddMessageTo(to);
  // The first two sends are held for 3 s each, long enough for SIGTERM to land mid-send.
  sim_.Inject({.path = kSendPath, .count = 2, .delay_ms = 3000});
  // One send at a time: the signal comes while the first is in flight.
  const std::string one_at_a_time = "\n[job]\nconcurrency = 1\nperiod = 5\n";
  auto service = StartService(one_at_a_time);
  // SIGTERM is sent only once the first send has reached the simulator.
  ASSERT_TRUE(WaitFor([&] { return sim_.Count(kSendPath) == 1; }, 15s));
  EXPECT_EQ(Terminate(*service), 0);
  EXPECT_EQ(sim_.Count(kSendPath), 1u) << "no send starts after the signal";
  // The send in flight finishes during the drain and its message is marked status=1.
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from message where status=1"), "1")
      << "the send in flight was recorded";
  EXPECT_NE(service->Proc().Stdout().find("drained in "), std::string::npos);

  // The restart, with the same settings, must send only the message that is still unsent.
  auto restarted = StartService(one_at_a_time);
  ASSERT_TRUE(WaitFor([&] { return sim_.Count(kSendPath) == 2; }, 15s));
  ASSERT_TRUE(WaitFor([&] { return db_->Admin().Scalar("select count(*) from message where status=1") == "2"; }, 10s));
  auto sends = sim_.Requests(kSendPath);
  EXPECT_NE(sends[0]["body"].get<std::string>().find("touser"), std::string::npos);
  // Different bodies mean two recipients, not the same one sent twice.
  EXPECT_NE(sends[0]["body"], sends[1]["body"]) << "each message went out once";
  EXPECT_EQ(sim_.Count(kSendPath), 2u);
}

TEST_F(LifecycleTest, KilledInstancesClaimsAreTakenOverWithoutADuplicate) {
  AddImmediateType();
  for (const char* to : {"oK1", "oK2", "oK3"}) AddMessageTo(to);
  // The 5 s delay is longer than the lease of 2 s, so the first claim lapses and the successor
  // takes it over.
  sim_.Inject({.path = kSendPath, .count = 1, .delay_ms = 5000});
  const std::string settings = "\n[job]\nconcurrency = 1\nlease = 2\nperiod = 5\n";
  auto killed = StartService(settings);
  ASSERT_TRUE(WaitFor([&] { return sim_.Count(kSendPath) == 1; }, 15s));
  killed->Proc().Signal(SIGKILL);  // the first send in flight, its record never written
  ASSERT_TRUE(killed->Proc().Wait(5s));

  auto successor = StartService(settings);
  // 30 s covers the lapse of the lease plus at least one period of 5 s.
  ASSERT_TRUE(WaitFor([&] { return db_->Admin().Scalar("select count(*) from message where status=1") == "3"; }, 30s));
  auto duplicates = sim_.Duplicates();
  EXPECT_TRUE(duplicates["repeated"].empty()) << duplicates.dump();
  // The successor sends oK1 again, and the simulator drops that repeat instead of delivering it.
  ASSERT_EQ(duplicates["suppressed"].size(), 1u) << "the send in flight went again, and the platform dropped it";
  EXPECT_EQ(duplicates["suppressed"][0]["touser"], "oK1");
  EXPECT_EQ(sim_.Deliveries().size(), 3u);
  // Every claim is released, and every delivery row ends in the state sent.
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from message where claimed_by is not null"), "0");
  EXPECT_EQ(db_->Admin().Scalar("select group_concat(state order by openid) from delivery"), "sent,sent,sent");
}

TEST_F(LifecycleTest, SigtermAnswersRequestsInFlightAndClosesIdleConnectionsAtOnce) {
  // Three QR creations are held for 1.5 s each, so they are still in flight at the signal.
  sim_.Inject({.path = kQRCreatePath, .count = 3, .delay_ms = 1500});
  auto service = StartService();
  IdleConnection idle(std::stoi(service->Base().substr(service->Base().rfind(':') + 1)));
  std::vector<std::future<HttpResponse>> in_flight;
  for (int i = 0; i < 3; ++i) {
    in_flight.push_back(std::async(std::launch::async, [&] {
      return HttpRequest("GET", service->Base() + "/wx/code?scene_str=farm.12");
    }));
  }
  // All three requests have to reach the simulator before the signal, or some would not be in
  // flight.
  ASSERT_TRUE(WaitFor([&] { return sim_.Count(kQRCreatePath) == 3; }, 10s));
  service->Proc().Signal(SIGTERM);

  auto closed_at = std::chrono::steady_clock::now();
  // The idle connection gets no answer; it must simply be closed within a second, not kept until
  // the drain ends.
  EXPECT_EQ(idle.ReadSome(), "") << "the idle connection is closed";
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1s);
  for (auto& answer : in_flight) {
    auto r = answer.get();
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    // Requests in flight are still answered 200, but with connection: close.
    EXPECT_EQ(r.Header("connection"), "close");
  }
  EXPECT_EQ(service->Proc().Wait(10s), 0);
}

TEST_F(LifecycleTest, DrainBoundPassedExitsWith1NamingTheBusyParts) {
  sim_.Inject({.path = kQRCreatePath, .count = 1, .delay_ms = 8000});
  // A drain bound of 1 s, well under the 8 s delay of the QR creation.
  auto service = StartService("\n[http]\nshutdown_timeout = 1\n");
  auto slow = std::async(std::launch::async, [&] {
    return HttpRequest("GET", service->Base() + "/wx/code?scene_str=farm.12");
  });
  ASSERT_TRUE(WaitFor([&] { return sim_.Count(kQRCreatePath) == 1; }, 10s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Terminate(*service), 1);
  // Exit comes from the bound of 1 s plus some slack, not from the end of the 8 s request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_NE(service->Proc().Stdout().find(
                "[ERROR] shutdown: drain bound of 1s passed; still busy: http: 1 connections open"),
            std::string::npos)
      << service->Proc().Stdout();
  // The request's thread may still be waiting on its answer; it is joined here before service and
  // sim_ are destroyed.
  slow.wait();
}

TEST_F(LifecycleTest, SecondSignalExitsAtOnce) {
  sim_.Inject({.path = kQRCreatePath, .count = 1, .delay_ms = 8000});
  auto service = StartService();
  auto slow = std::async(std::launch::async, [&] {
    return HttpRequest("GET", service->Base() + "/wx/code?scene_str=farm.12");
  });
  ASSERT_TRUE(WaitFor([&] { return sim_.Count(kQRCreatePath) == 1; }, 10s));
  service->Proc().Signal(SIGTERM);
  // Waiting for "draining" makes sure that the first signal was handled before the second one is
  // sent.
  ASSERT_TRUE(service->Proc().WaitForOutput("draining"));
  auto start = std::chrono::steady_clock::now();
  service->Proc().Signal(SIGINT);
  // Exit 1 within 2 s, although the slow request still has seconds left.
  EXPECT_EQ(service->Proc().Wait(5s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(service->Proc().Stdout().find("shutdown: Interrupt received again, exiting now"),
            std::string::npos);
  slow.wait();
}

TEST_F(LifecycleTest, MetricsCountKnownTraffic) {
  auto service = StartService();
  for (int i = 0; i < 3; ++i) HttpRequest("GET", service->Base() + "/healthz");
  for (int i = 0; i < 2; ++i) {
    HttpRequest("POST", service->Base() + "/notice/msgtype",
                R"({"sys_name":"farm","pasture_id":12,"service_id":5,"template_id":"T1","remind_type":1})",
                {"Content-Type: application/json"});
  }
  // A path with no route is counted under route "unmatched" with status 404.
  HttpRequest("GET", service->Base() + "/no/such/path");
  auto r = HttpRequest("GET", service->Base() + "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Series are matched as substrings; the last four stop before values that depend on the run,
  // such as the version or pool counts.
  for (const char* series : {
           R"(wxnotice_http_requests_total{method="GET",route="/healthz",status="200"} 3)",
           R"(wxnotice_http_requests_total{method="POST",route="/notice/msgtype",status="200"} 2)",
           R"(wxnotice_http_requests_total{method="GET",route="unmatched",status="404"} 1)",
           R"(wxnotice_http_request_duration_seconds_count{method="GET",route="/healthz"} 3)",
           "wxnotice_build_info{version=\"",
           "wxnotice_db_pool_connections{state=\"open\"}",
           "wxnotice_db_pool_wait_seconds_count",
           R"(wxnotice_job_runs_total{outcome="skipped"} 0)",
       }) {
    EXPECT_NE(r.body.find(series), std::string::npos) << series << "\n" << r.body;
  }
}

TEST(ReadinessTest, FollowsTheDatabaseThroughAFreeze) {
  // PrivateServer needs mariadbd, and it can be frozen without touching the shared database.
  if (!PrivateServer::Available()) GTEST_SKIP() << "mariadbd is not installed";
  PrivateServer server;
  Simulator sim;
  ServiceUnderTest::Options options;
  options.dsn = server.Dsn();
  // The shared database is only handed to the constructor; options.dsn points the service at the
  // private server.
  TestDatabase* unused = TestDatabase::Shared();
  if (!unused) GTEST_SKIP() << kNoTestServer;
  ServiceUnderTest service(*unused, sim, options);

  auto ready = HttpRequest("GET", service.Base() + "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready","database":"ok","scheduler":"ok","draining":false})");

  server.Freeze();
  auto start = std::chrono::steady_clock::now();
  auto frozen = HttpRequest("GET", service.Base() + "/readyz");
  // Readiness answers within 2 s while the database is frozen, so its database check must be
  // bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(frozen.status, 503);
  EXPECT_EQ(frozen.body,
            R"({"status":"not ready","database":"unavailable","scheduler":"ok","draining":false})");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpRequest("GET", service.Base() + "/healthz").body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "liveness needs no database";

  server.Thaw();
  // After the thaw, readiness must come back on its own within 10 s.
  EXPECT_TRUE(WaitFor([&] { return HttpRequest("GET", service.Base() + "/readyz").status == 200; }, 10s));
}

}  // namespace
}  // namespace wxnotice::tests
