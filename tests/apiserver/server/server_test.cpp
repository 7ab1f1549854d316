// The frame over real loopback sockets: the engine with the real route
// table and middleware, plus test-only routes, served by the listener.
#include "apiserver/handlers/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "apiserver/handlers/bind.h"
#include "apiserver/handlers/envelope.h"
#include "apiserver/server/listener.h"
#include "middleware/notice/client.h"
#include "pkg/log/log.h"
#include "pkg/util/scheduler.h"
#include "tests/apiserver/server/raw_client.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace wxnotice::apiserver::server {
namespace {

// The frame with the application's handlers on it.
using namespace handlers;
using tests::HttpRequest;
using tests::RawConnection;

// This 64 KiB cap is passed to the suite's listener as max_body_bytes.
// RefusesOversizedBodiesUnread sends one byte over it, and also a body that fits eight bytes under
// it.
constexpr uint64_t kMaxBody = 64 * 1024;

// Fields maps each member to its name and its wire key, "service_id" or "sys_name", which Bind
// uses for JSON, form and query input. Validate rejects the value "invalid" so the tests can reach
// the validation-failure answer.
struct NamedService {
  int64_t ServiceID = 0;
  std::string SysName;
  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("ServiceID", &NamedService::ServiceID, "service_id"),
                           F("SysName", &NamedService::SysName, "sys_name"));
  }
  pkg::util::MaybeError Validate() const {
    if (SysName == "invalid") return pkg::util::Error("sys_name is invalid");
    return std::nullopt;
  }
};

// When Bind fails it has already answered the 400 envelope, so the probe just returns; otherwise
// it echoes the bound record as the envelope's data.
void BindProbe(Context& c) {
  NamedService probe;
  if (!Bind(c, probe)) return;
  AnswerEnvelope(c, probe, std::nullopt);
}

// Released by the test that blocks a handler.
std::promise<void> block_entered;
// Shared so the handler can wait on it; ServesOthersWhileAHandlerBlocks assigns it a new future
// before each use.
std::shared_future<void> block_release;

// Handlers that wait until opened, counting how many came in.
class Turnstile {
 public:
  // Counts the arrival and wakes WaitEntered, then blocks until Open; the wait releases mu_, so
  // other handlers and the test can still get in.
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Returns false if fewer than n handlers have arrived after ten seconds, so a stuck server fails
  // the test instead of hanging it.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Closes the gate again and zeroes the count without waking anyone; callers do this before
  // sending, while no handler is inside.
  void Reset() {
    std::lock_guard lock(mu_);
    entered_ = 0;
    open_ = false;
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};
// One gate is shared by /test/db-wait and /test/wait and across tests, so each test that uses it
// resets it first.
Turnstile turnstile;
// Atomic because the handler increments it on server threads while the test reads it.
std::atomic<int> counted{0};

// The areas without a database: the frame's tests never reach them.
const Areas& IdleAreas() {
  // Function-local statics are built once, in declaration order, and each later one takes earlier
  // ones as arguments, so that order has to stay.
  static const apiserver::dao::Dao none;
  static const middleware::notice::OfficialAccount account;
  static const service::MessageTypes types(none, std::chrono::seconds(0));
  static const service::Posts posts(none, types, 0);
  static const service::Callback callback(none, {}, account);
  static const Areas areas{types, posts, callback, {}};
  return areas;
}

// No tokens: the notice API as it is without [[api.tokens]].
const AccessTokens& OpenAccess() {
  static const AccessTokens open;
  return open;
}

// The service's engine and the routes the tests add to it.
Engine TestEngine() {
  // NewEngine brings the real routes and middleware; the test routes are added on the same engine,
  // so they pass through the same middleware.
  Engine engine = NewEngine(IdleAreas(), OpenAccess());
  engine.GET("/test/bind", BindProbe);
  engine.POST("/test/bind", BindProbe);
  // Throws before anything is written, which the recovery turns into an empty 500.
  engine.GET("/test/throw", [](Context&) { throw std::runtime_error("boom in handler"); });
  // The 202 and "partial" have already gone out when it throws, so the client still gets them.
  engine.GET("/test/throw-after-write", [](Context& c) {
    c.String(202, "partial");
    throw std::runtime_error("boom after writing");
  });
  engine.GET("/test/broken", [](Context&) {
    // A broken_pipe error stands for a lost client: the server answers nothing and writes "Broken
    // pipe" to stderr.
    throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write");
  });
  engine.GET("/test/silent", [](Context&) {});
  // Registered before the exact "/test/items/all", yet the exact route still wins for "all" in
  // MatchesAParameterAsTheLastSegmentAfterExactRoutes, so registration order does not decide the
  // match.
  engine.GET("/test/items/{id}", [](Context& c) { c.String(200, c.Path() + " by " + std::string(c.Route())); });
  engine.GET("/test/items/all", [](Context& c) { c.String(200, "all by " + std::string(c.Route())); });
  // The Write fixes status 201 with no Content-Type; the later Status and SetHeader have no effect
  // on the answer.
  engine.GET("/test/status-then-write", [](Context& c) {
    c.Status(201);
    c.Writer().Write("<?xml version=\"1.0\"?><a/>");
    c.Status(500);
    c.SetHeader("Content-Type", "application/json");
  });
  engine.GET("/test/xml", [](Context& c) { c.Writer().Write("<xml><a>1</a></xml>"); });
  engine.GET("/test/no-content", [](Context& c) { c.String(204, "dropped"); });
  // Setting a header to an empty value removes it, and the body holds format-like text to show it
  // is sent literally.
  engine.GET("/test/headers", [](Context& c) {
    c.SetHeader("x-custom-thing", "v");
    c.SetHeader("X-Removed", "x");
    c.SetHeader("x-removed", "");
    c.String(200, "100% %d");
  });
  // Joins each request accessor with "|" so GivesHandlersTheRequest can compare everything in one
  // string.
  engine.POST("/test/form", [](Context& c) {
    c.String(200, c.Query("q") + "|" + c.Query("absent") + "|" + c.FormValue("f") + "|" +
                      c.GetHeader("x-h") + "|" + c.Body());
  });
  engine.GET("/test/envelope", [](Context& c) {
    std::map<std::string, pkg::util::AnyJson> data{{"z", 1}, {"a", std::string("<&>")}};
    AnswerEnvelope(c, data, std::nullopt);
  });
  engine.GET("/test/envelope-error", [](Context& c) {
    // The outer message keeps "%v" literally and the cause is appended after ": ".
    AnswerEnvelope(c, {}, pkg::util::Error("op %v ===", pkg::util::Error("cause")));
  });
  engine.GET("/test/envelope-unavailable", [](Context& c) {
    // An error with kUnavailable is answered as a generic 503 envelope;
    // AnswersTheOutageEnvelopeAndDropsAbandonedRequests checks that this error's own text does not
    // reach the body.
    AnswerEnvelope(c, {}, pkg::util::Error("InsertMessage: Can't connect to server on '10.0.0.5' (115)",
                                  pkg::util::ErrorCode::kUnavailable));
  });
  engine.GET("/test/envelope-abandoned", [](Context& c) {
    // kAbandoned makes the server send no answer at all.
    AnswerEnvelope(c, {}, pkg::util::Error("gone", pkg::util::ErrorCode::kAbandoned));
  });
  // The only test route on Lane::kDatabase, which LaneTest uses to fill the database lane through
  // the gate.
  engine.POST("/test/db-wait", [](Context& c) {
    turnstile.Pass();
    c.String(200, "stored");
  }, Lane::kDatabase);
  engine.GET("/test/wait", [](Context& c) {
    turnstile.Pass();
    c.String(200, "waited");
  });
  engine.GET("/test/count", [](Context& c) {
    ++counted;
    c.String(200, "counted");
  });
  engine.GET("/test/block", [](Context& c) {
    // A promise can be set only once, so each run needs the fresh block_entered that
    // ServesOthersWhileAHandlerBlocks assigns before sending.
    block_entered.set_value();
    block_release.wait();
    c.String(200, "released");
  });
  return engine;
}

// The whole suite shares one engine and one listener, built in SetUpTestSuite and held through raw
// static pointers that TearDownTestSuite deletes.
class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logs_ = new tests::TempDir();
    // Logs go to a file in a temp directory so LogText can search what the server logged.
    ASSERT_FALSE(
        pkg::log::Init(pkg::log::Config{"info", (logs_->Path() / "frame.log").string(), false}));
    engine_ = new Engine(TestEngine());
    ServeOptions options;
    // One second for headers and two seconds idle, short enough that the timing tests finish fast;
    // their bounds of 900 ms and 1900 ms are set just under these values.
    options.read_header_timeout = std::chrono::seconds(1);
    options.idle_timeout = std::chrono::seconds(2);
    options.max_body_bytes = kMaxBody;
    // Port 0 lets the system choose a free port, which Port then reports.
    auto listener = Listener::Start(*engine_, "127.0.0.1:0", options);
    ASSERT_TRUE(listener) << listener.Err().Text();
    // Ownership moves from the returned pointer to listener_.
    listener_ = std::move(*listener).release();
    port_ = listener_->Port();
  }

  static void TearDownTestSuite() {
    // The listener was started with *engine_, so it is deleted before the engine.
    delete listener_;
    delete engine_;
    delete logs_;
  }

  static std::string Url(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  static std::string LogText() {
    std::string text;
    // Reads every file in the log directory, not just frame.log, and returns the files' text
    // joined together.
    for (const auto& entry : std::filesystem::directory_iterator(logs_->Path())) {
      std::ifstream in(entry.path());
      std::ostringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  static inline tests::TempDir* logs_ = nullptr;
  static inline Engine* engine_ = nullptr;
  static inline Listener* listener_ = nullptr;
  static inline int port_ = 0;
};

// Compared byte for byte, including the double space after "id," and the missing space before
// "DNT".
const std::map<std::string, std::string> kCorsHeaders = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
    {"access-control-allow-headers",
     "Authorization, Content-Length, X-CSRF-Token, id,  Token, name, optname, thumbnail, session, "
     "X_Requested_With, Accept, Origin, Host, Connection, Accept-Encoding, Accept-Language,DNT, "
     "X-CustomHeader, Keep-Alive, User-Agent, X-Requested-With, If-Modified-Since, Cache-Control, "
     "Content-Type, Pragma"},
    {"access-control-expose-headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
     "Content-Language, Content-Type, Expires, Last-Modified, Pragma, FooBar"},
    {"access-control-max-age", "172800"},
    {"access-control-allow-credentials", "false"},
};

// With present false, each name must be missing altogether, not merely empty.
void ExpectCorsHeaders(const tests::HttpResponse& r, bool present) {
  for (const auto& [name, value] : kCorsHeaders) {
    if (present) {
      EXPECT_EQ(r.Header(name), value) << name;
    } else {
      EXPECT_EQ(r.headers.count(name), 0u) << name;
    }
  }
}

// A bare engine with only RouteNotice, so the test routes do not count; GET /notice/message is not
// a route, only its POST is.
TEST_F(FrameTest, RegistersTheRouteTable) {
  Engine engine;
  RouteNotice(engine, IdleAreas(), OpenAccess());
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/wx"},
      {"POST", "/wx"},
      {"GET", "/wx/code"},
      {"POST", "/notice/message"},
      {"GET", "/notice/msgtype"},
      {"POST", "/notice/msgtype"},
  };
  for (const auto& [method, path] : routes) EXPECT_TRUE(engine.HasRoute(method, path)) << path;
  EXPECT_FALSE(engine.HasRoute("GET", "/notice/message"));
}

// LaneOf reads the lane for a request without running its handler, and the lane can depend on
// headers as well as on method and path.
TEST_F(FrameTest, RunsEachRouteOnItsLane) {
  Engine engine;
  RouteNotice(engine, IdleAreas(), OpenAccess());
  // These objects exist only so RouteOperations can register /healthz, /metrics and /readyz.
  DatabaseProbe probe{apiserver::dao::Dsn{}};
  pkg::util::PeriodicScheduler scheduler(30, std::chrono::minutes(1), [](std::stop_token) {});
  Readiness readiness(probe, scheduler);
  Exposition exposition(std::make_shared<prometheus::Registry>());
  RouteOperations(engine, readiness, exposition);
  struct {
    const char* method;
    const char* path;
    Lane lane;
    const char* header = nullptr;  // one header field sent
  } cases[] = {
      {"GET", "/wx", Lane::kInline},
      {"POST", "/wx", Lane::kDatabase},
      {"GET", "/wx/code", Lane::kWorker},
      // A plain post waits for its row on no thread; a keyed one holds a transaction.
      {"POST", "/notice/message", Lane::kInline},
      {"POST", "/notice/message", Lane::kDatabase, "Idempotency-Key"},
      {"GET", "/notice/msgtype", Lane::kDatabase},
      {"POST", "/notice/msgtype", Lane::kDatabase},
      {"GET", "/healthz", Lane::kInline},
      {"GET", "/metrics", Lane::kInline},
      {"GET", "/readyz", Lane::kWorker},
      // The frame's own answers: preflight, not found, redirects.
      {"OPTIONS", "/notice/message", Lane::kInline},
      {"GET", "/notice/message", Lane::kInline},
      {"POST", "/notice/message/", Lane::kInline},
  };
  for (const auto& c : cases) {
    Request request{c.method, c.path, "", {}, ""};
    // The Idempotency-Key header moves POST /notice/message from the inline lane to the database
    // lane.
    if (c.header) request.header.Add(c.header, "k1");
    EXPECT_EQ(engine.LaneOf(Context(std::move(request))), c.lane) << c.method << " " << c.path;
  }
}

// OPTIONS is answered with 200 and a JSON string even for a path with no route; the CORS headers
// come only with an Origin header.
TEST_F(FrameTest, AnswersOptionsWithAndWithoutOrigin) {
  auto with = HttpRequest("OPTIONS", Url("/notice/message"), "", {"Origin: http://farm.example"});
  EXPECT_EQ(with.status, 200);
  EXPECT_EQ(with.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(with.body, "\"Options Request!\"");
  ExpectCorsHeaders(with, true);

  auto without = HttpRequest("OPTIONS", Url("/any/path"));
  EXPECT_EQ(without.status, 200);
  EXPECT_EQ(without.body, "\"Options Request!\"");
  ExpectCorsHeaders(without, false);
}

// Unknown methods on known paths get 404 rather than 405, and matching is case-sensitive with no
// cleaning of doubled slashes. Each case sends an Origin, so the CORS headers are present even on
// 404.
TEST_F(FrameTest, AnswersNotFoundWithCorsHeadersAndNoMethodNotAllowed) {
  struct {
    std::string method, target;
  } cases[] = {
      {"GET", "/nothing"},
      {"PUT", "/notice/message"},
      {"DELETE", "/notice/message"},
      {"PUT", "/wx"},
      {"GET", "/WX"},
      {"GET", "//wx"},
      {"GET", "/notice/message"},
      {"POST", "/"},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(c.method, Url(c.target), "", {"Origin: http://farm.example"});
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("content-type"), "text/plain");
    EXPECT_EQ(r.body, "404 page not found");
    ExpectCorsHeaders(r, true);
  }
  // Without an Origin the 404 carries no CORS headers.
  EXPECT_EQ(HttpRequest("GET", Url("/nothing")).Header("access-control-allow-origin"), "");
}

// A trailing slash is redirected before the middleware runs, so there are no CORS headers and the
// handler does not run. GET gets 301, POST gets 307, and the query string is kept.
// X-Forwarded-Prefix loses "_" and "!" and is then cleaned ("/a_b//c/../d!" gives "/ab/d"); "."
// adds nothing.
TEST_F(FrameTest, RedirectsTrailingSlashBeforeAnyMiddleware) {
  struct {
    std::string method, target, prefix;
    long status;
    std::string location;
  } cases[] = {
      {"GET", "/wx/", "", 301, "/wx"},
      {"POST", "/notice/msgtype/", "", 307, "/notice/msgtype"},
      {"POST", "/wx/", "", 307, "/wx"},
      {"GET", "/wx/code/?scene_str=a.1&x=%20", "", 301, "/wx/code?scene_str=a.1&x=%20"},
      {"GET", "/wx/", "/api", 301, "/api/wx"},
      {"GET", "/wx/", "/a_b//c/../d!", 301, "/ab/d/wx"},
      {"GET", "/wx/", ".", 301, "/wx"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers{"Origin: http://farm.example"};
    if (!c.prefix.empty()) headers.push_back("X-Forwarded-Prefix: " + c.prefix);
    auto r = HttpRequest(c.method, Url(c.target), "", headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("location"), c.location) << c.target;
    EXPECT_EQ(r.Header("access-control-allow-origin"), "") << "middleware ran";
    EXPECT_EQ(r.body.find("success"), std::string::npos) << "the handler ran";
  }
  // A GET redirect carries a small HTML link body.
  auto get = HttpRequest("GET", Url("/wx/"));
  EXPECT_EQ(get.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/wx\">Moved Permanently</a>.\n\n");
}

// An escaped "{id}" decodes into the path and still matches the parameter. An empty last segment,
// an extra segment or a different case gets 404, and so does a method with no route.
TEST_F(FrameTest, MatchesAParameterAsTheLastSegmentAfterExactRoutes) {
  struct {
    const char* target;
    long status;
    const char* body;
  } cases[] = {
      {"/test/items/7", 200, "/test/items/7 by /test/items/{id}"},
      {"/test/items/%7Bid%7D", 200, "/test/items/{id} by /test/items/{id}"},
      {"/test/items/all", 200, "all by /test/items/all"},
      {"/test/items/", 404, "404 page not found"},
      {"/test/items/7/more", 404, "404 page not found"},
      {"/test/Items/7", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest("GET", Url(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(HttpRequest("POST", Url("/test/items/7")).status, 404) << "by method too";
}

// The decoder follows the media type, matched case-insensitively. Form input merges the query and
// body, so sys_name comes from the query and service_id from the body. An empty JSON body fails
// with "EOF", and an unsupported type is named with its original case and without parameters. A
// GET binds from the query even with a JSON type, and an empty service_id binds as 0.
TEST_F(FrameTest, ChoosesTheDecoderByContentType) {
  // Two multipart parts separated by the boundary "B" and closed by "--B--".
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"service_id\"\r\n\r\n8\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"sys_name\"\r\n\r\nm\r\n--B--\r\n";
  struct {
    std::string method, target, content_type, body;
    long status;
    std::string want;
  } cases[] = {
      {"POST", "/test/bind", "application/json; charset=utf-8",
       R"({"service_id":5,"sys_name":"x"})", 200,
       R"({"success":true,"code":200,"message":"ok","data":{"service_id":5,"sys_name":"x"}})"},
      {"POST", "/test/bind", "Application/JSON", R"({"service_id":5,"sys_name":"x"})", 200,
       R"({"success":true,"code":200,"message":"ok","data":{"service_id":5,"sys_name":"x"}})"},
      {"POST", "/test/bind?sys_name=q", "application/x-www-form-urlencoded", "service_id=7", 200,
       R"("data":{"service_id":7,"sys_name":"q"})"},
      {"POST", "/test/bind", "multipart/form-data; boundary=B", multipart, 200,
       R"("data":{"service_id":8,"sys_name":"m"})"},
      {"POST", "/test/bind", "application/json", "", 400,
       R"({"success":false,"code":400,"message":"EOF","data":"request bind fail==="})"},
      {"POST", "/test/bind", "application/xml", "<a/>", 400,
       R"({"success":false,"code":400,"message":"unsupported content type application/xml","data":"request bind fail==="})"},
      {"POST", "/test/bind", "Text/XML; charset=utf-8", "<a/>", 400,
       R"({"success":false,"code":400,"message":"unsupported content type Text/XML","data":"request bind fail==="})"},
      {"GET", "/test/bind?service_id=abc", "", "", 400,
       R"({"success":false,"code":400,"message":"strconv.ParseInt: parsing \"abc\": invalid syntax","data":"request bind fail==="})"},
      {"GET", "/test/bind?service_id=&sys_name=s", "application/json", "", 200,
       R"("data":{"service_id":0,"sys_name":"s"})"},
      {"POST", "/test/bind", "application/json", R"({"sys_name":"invalid"})", 400,
       R"({"success":false,"code":400,"message":"sys_name is invalid","data":"request validate fail"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (!c.content_type.empty()) headers.push_back("Content-Type: " + c.content_type);
    auto r = HttpRequest(c.method, Url(c.target), c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.content_type << " " << c.body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    // Uses find because some expectations are only a fragment of the body.
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.content_type << "\ngot: " << r.body;
  }
}

// The bound record is logged at INFO in the "&{41 logged}" form; a failed validation logs its
// cause at ERROR.
TEST_F(FrameTest, LogsTheBoundRecordAndValidationFailures) {
  auto r = HttpRequest("POST", Url("/test/bind"), R"({"service_id":41,"sys_name":"logged"})",
                       {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(LogText().find("[INFO] body: &{41 logged}\n"), std::string::npos) << LogText();

  r = HttpRequest("POST", Url("/test/bind"), R"({"sys_name":"invalid"})",
                  {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 400);
  EXPECT_NE(LogText().find("[ERROR] request validate fail: sys_name is invalid\n"),
            std::string::npos);
}

TEST_F(FrameTest, WritesTheEnvelopeByteForByte) {
  auto ok = HttpRequest("GET", Url("/test/envelope"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(
      ok.body,
      R"({"success":true,"code":200,"message":"ok","data":{"a":"\u003c\u0026\u003e","z":1}})");
  auto failed = HttpRequest("GET", Url("/test/envelope-error"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(failed.body,
            R"({"success":false,"code":400,"message":"op %v ===: cause","data":null})");
}

// A handler that writes nothing answers 200 with an empty body and no type. A 204 keeps its type
// but drops the body.
TEST_F(FrameTest, FollowsTheResponseWritingRules) {
  struct {
    std::string target;
    long status;
    std::string content_type, body;
  } cases[] = {
      {"/test/silent", 200, "", ""},
      // A body goes with the type its handler set, or none: none is guessed.
      {"/test/status-then-write", 201, "", "<?xml version=\"1.0\"?><a/>"},
      {"/test/xml", 200, "", "<xml><a>1</a></xml>"},
      {"/test/no-content", 204, "text/plain; charset=utf-8", ""},
      {"/test/headers", 200, "text/plain; charset=utf-8", "100% %d"},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest("GET", Url(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("content-type"), c.content_type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The raw connection shows the header names exactly as sent: "x-custom-thing" is there and
  // "x-removed" is gone.
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Send("GET /test/headers HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = raw.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["x-custom-thing"], "v");
  EXPECT_EQ(r->headers.count("x-removed"), 0u);
}

// Query decodes "+" and returns the first q, and a missing key gives an empty string. With a form
// body FormValue prefers the body ("from body" over "from-query"); with text/plain the body is not
// parsed, so the query value is used. Body is always the raw bytes.
TEST_F(FrameTest, GivesHandlersTheRequest) {
  auto r = HttpRequest("POST", Url("/test/form?q=a+b&f=from-query&q=2"), "f=from%20body&g=1",
                       {"Content-Type: application/x-www-form-urlencoded", "X-H: header value"});
  EXPECT_EQ(r.body, "a b||from body|header value|f=from%20body&g=1");
  r = HttpRequest("POST", Url("/test/form?f=from-query"), "f=ignored",
                  {"Content-Type: text/plain"});
  EXPECT_EQ(r.body, "||from-query||f=ignored");
}

TEST_F(FrameTest, RecoversFromHandlerExceptions) {
  // The recovery writes its report to stderr, so stderr is captured around both requests.
  testing::internal::CaptureStderr();
  auto failed = HttpRequest("GET", Url("/test/throw"), "", {"Origin: x"});
  auto begun = HttpRequest("GET", Url("/test/throw-after-write"));
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  // The 500 still has the CORS header, so the middleware's headers were set before the handler
  // threw.
  EXPECT_EQ(failed.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(begun.status, 202);
  EXPECT_EQ(begun.body, "partial");
  EXPECT_NE(report.find("panic recovered"), std::string::npos) << report;
  EXPECT_NE(report.find("boom in handler"), std::string::npos) << report;
  EXPECT_NE(report.find("boom after writing"), std::string::npos) << report;
  // "0# " marks the first frame of a stack trace in the report.
  EXPECT_NE(report.find("0# "), std::string::npos) << "no stack trace:\n" << report;

  // After both exceptions the server still serves further requests.
  auto next = HttpRequest("GET", Url("/test/silent"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "");
}

TEST_F(FrameTest, AnswersNothingForABrokenConnection) {
  testing::internal::CaptureStderr();
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Send("GET /test/broken HTTP/1.1\r\nHost: t\r\n\r\n"));
  // No response is read before the connection ends: the broken-pipe error leads the server to
  // close without answering.
  EXPECT_FALSE(raw.ReadResponse());
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("Broken pipe"), std::string::npos) << report;
}

// A body whose Content-Length is over the cap is refused with 413 before it is read.
TEST_F(FrameTest, RefusesOversizedBodiesUnread) {
  const std::string envelope =
      R"({"success":false,"code":413,"message":"request body too large","data":null})";
  auto large = HttpRequest("POST", Url("/test/bind"), std::string(kMaxBody + 1, 'a'),
                           {"Content-Type: application/json"});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(large.body, envelope);

  // Without a length the limit applies as the chunks arrive.
  RawConnection raw(port_);
  std::string chunk(32 * 1024, 'b');
  std::ostringstream request;
  request << "POST /test/bind HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Three chunks of 32 KiB (0x8000, written in hex by std::hex) make 96 KiB, which passes the 64
  // KiB cap while chunks are still arriving.
  for (int i = 0; i < 3; ++i) request << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  request << "0\r\n\r\n";
  ASSERT_TRUE(raw.Send(request.str()));
  auto chunked = raw.ReadResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(chunked->body, envelope);
  // The connection is closed because the unread rest of the body is still on it.
  EXPECT_EQ(chunked->headers["connection"], "close");

  // 65,528 bytes of JSON with leading whitespace, under the cap, still decode to an empty object.
  auto fits = HttpRequest("POST", Url("/test/bind"), std::string(kMaxBody - 10, ' ') + "{}",
                          {"Content-Type: application/json"});
  EXPECT_EQ(fits.status, 200);
}

TEST_F(FrameTest, CutsOffAStalledHeaderAfterTheReadHeaderTimeout) {
  RawConnection raw(port_);
  auto start = std::chrono::steady_clock::now();
  // The header stops halfway with no ending line, so only the one-second read-header time-out can
  // close it.
  ASSERT_TRUE(raw.Send("GET /wx HTTP/1.1\r\nHost: t\r\nX-Half: "));
  EXPECT_TRUE(raw.WaitForClose(std::chrono::seconds(5)));
  auto waited = std::chrono::steady_clock::now() - start;
  // The bounds of 900 ms and 3 s put the close near the one-second time-out rather than the
  // five-second wait.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

// Two pipelined requests are answered in order on one connection. The idle close then follows
// after about two seconds.
TEST_F(FrameTest, KeepsConnectionsAliveAndClosesThemWhenIdle) {
  RawConnection raw(port_);
  // Two requests in one write: answered in order on the same connection.
  ASSERT_TRUE(
      raw.Send("GET /test/silent HTTP/1.1\r\nHost: t\r\n\r\n"
               "OPTIONS /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto first = raw.ReadResponse();
  auto second = raw.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "");
  EXPECT_EQ(second->body, "\"Options Request!\"");

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(raw.WaitForClose(std::chrono::seconds(6)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

// A bad escape in the path, a target without a leading "/", and a header line without a colon each
// get a plain-text 400, and the connection is closed.
TEST_F(FrameTest, AnswersMalformedRequestsWith400) {
  const char* requests[] = {
      "GET /wx%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET wx HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /wx HTTP/1.1\r\nHost t\r\n\r\n",
  };
  for (const char* request : requests) {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.Send(request));
    auto r = raw.ReadResponse();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 400) << request;
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(raw.WaitForClose(std::chrono::seconds(3)));
  }
}

// While /test/block holds its handler, other requests are still answered. The release comes only
// after those checks, and the blocked request then finishes.
TEST_F(FrameTest, ServesOthersWhileAHandlerBlocks) {
  block_entered = {};
  std::promise<void> release;
  block_release = release.get_future().share();
  auto blocked =
      std::async(std::launch::async, [] { return HttpRequest("GET", Url("/test/block")); });
  // Waits until the handler is really running before sending the other requests.
  block_entered.get_future().wait();

  EXPECT_EQ(HttpRequest("GET", Url("/test/silent")).status, 200);
  EXPECT_EQ(HttpRequest("OPTIONS", Url("/x")).status, 200);
  release.set_value();
  EXPECT_EQ(blocked.get().body, "released");
}

// Round 0 opens all 1000 connections and sends on each; round 1 sends again on the same ones,
// showing each stayed open after its first answer.
TEST_F(FrameTest, HoldsAThousandKeptAliveConnections) {
  // A listener of its own: going through a thousand connections twice may
  // take longer than the suite's short idle time.
  auto listener = Listener::Start(*engine_, "127.0.0.1:0", ServeOptions{});
  ASSERT_TRUE(listener) << listener.Err().Text();
  const int port = (*listener)->Port();
  constexpr int kConnections = 1000;
  std::vector<std::unique_ptr<RawConnection>> connections;
  const std::string request = "OPTIONS /notice/message HTTP/1.1\r\nHost: t\r\nOrigin: o\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      if (round == 0) connections.push_back(std::make_unique<RawConnection>(port));
      // An ASSERT inside the loop stops the test at the first connection that fails, with its
      // index.
      ASSERT_TRUE(connections[i]->Connected() && connections[i]->Send(request)) << i;
    }
    for (int i = 0; i < kConnections; ++i) {
      auto r = connections[i]->ReadResponse();
      ASSERT_TRUE(r) << "round " << round << " connection " << i;
      ASSERT_EQ(r->body, "\"Options Request!\"");
    }
  }
}

// ":0" binds every interface on a free port, so the loopback address reaches it too.
TEST_F(FrameTest, ListensOnEveryInterfaceForAPortAlone) {
  auto listener = Listener::Start(*engine_, ":0", ServeOptions{});
  ASSERT_TRUE(listener) << listener.Err().Text();
  auto r = HttpRequest("OPTIONS", "http://127.0.0.1:" + std::to_string((*listener)->Port()) + "/");
  EXPECT_EQ(r.status, 200);
}

// Starting on the suite's own port fails with a bind error; an address without a port fails before
// any bind, and both keep the text formats shown.
TEST_F(FrameTest, ReportsTheListenersError) {
  auto busy = Listener::Start(*engine_, "127.0.0.1:" + std::to_string(port_), ServeOptions{});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.Err().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
  auto malformed = Listener::Start(*engine_, "nonsense", ServeOptions{});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.Err().Text(), "listen tcp: address nonsense: missing port in address");
}

// Each oversized header is answered with 431 within 900 ms (well before the one-second header
// time-out) and the connection is closed. The 64 KiB value, 100 KiB name and value, and the
// database-route case exceed a single field. The 2 MiB cases and 40 fields of 30 KiB (1200 KiB)
// exceed the 1 MiB total.
TEST_F(FrameTest, AnswersEveryOversizedHeaderWith431AndCloses) {
  // Zeroed so the final check can show that not even the /test/db-wait handler ran.
  turnstile.Reset();
  const std::string big(100 * 1024, 'v');
  struct {
    std::string name;
    std::string request;
  } cases[] = {
      // Values and names the parser cannot hold (64 KiB and more).
      {"64 KiB value", "GET /wx HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(64 * 1024, 'v') + "\r\n\r\n"},
      {"100 KiB value", "GET /wx HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n"},
      {"100 KiB name", "GET /wx HTTP/1.1\r\nHost: t\r\nX-" + big + ": v\r\n\r\n"},
      {"100 KiB value on a database route", "POST /test/db-wait HTTP/1.1\r\nHost: t\r\nCookie: " + big + "\r\nContent-Length: 0\r\n\r\n"},
      // Beyond the whole header's limit of 1 MiB: a line, a value, many fields.
      {"2 MiB request line", "GET /wx?q=" + std::string(2 << 20, 'q') + " HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"2 MiB value", "GET /wx HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'v') + "\r\n\r\n"},
      {"many fields", [] {
         std::string request = "GET /wx HTTP/1.1\r\nHost: t\r\n";
         for (int i = 0; i < 40; ++i) request += "X-" + std::to_string(i) + ": " + std::string(30 * 1024, 'v') + "\r\n";
         return request + "\r\n";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(port_);
    auto start = std::chrono::steady_clock::now();
    // The server may answer and close before every byte is sent, so a failed send does not fail
    // the test.
    raw.Send(c.request);  // may be cut short once the server has answered
    auto r = raw.ReadResponse(std::chrono::seconds(5));
    ASSERT_TRUE(r) << "no answer";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
        << "answered only by the header time-out";
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(raw.WaitForClose(std::chrono::seconds(3)));
  }
  EXPECT_EQ(turnstile.Entered(), 0) << "no handler ran";
  EXPECT_EQ(HttpRequest("GET", Url("/test/silent")).status, 200);
  // The listener logged no exception for any of these requests.
  EXPECT_EQ(LogText().find("[ERROR] http: "), std::string::npos) << "the listener saw no exception";
}

TEST_F(FrameTest, AnswersTheOutageEnvelopeAndDropsAbandonedRequests) {
  RawConnection raw(port_);
  ASSERT_TRUE(raw.Send("GET /test/envelope-unavailable HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = raw.ReadResponse();
  ASSERT_TRUE(r);
  // The Date header changes with every request, so it is replaced with "*" before the head is
  // compared.
  std::regex date("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
  EXPECT_EQ(std::regex_replace(r->head, date, "\r\nDate: *"),
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Retry-After: 1\r\n"
            "Date: *\r\n"
            "Content-Length: 73");
  // Content-Length 73 is this envelope's length; the body carries only the generic message, not
  // the handler's error text.
  EXPECT_EQ(r->body, R"({"success":false,"code":503,"message":"database unavailable","data":null})");
  EXPECT_EQ(r->body.find("10.0.0.5"), std::string::npos);

  ASSERT_TRUE(raw.Send("GET /test/envelope-abandoned HTTP/1.1\r\nHost: t\r\n\r\n"));
  // An abandoned request gets no answer within three seconds.
  EXPECT_FALSE(raw.ReadResponse(std::chrono::seconds(3)));
}

// How long queued database work may wait; LaneTest passes it to the listener as database_wait.
constexpr std::chrono::milliseconds kQueueWait(300);

// A listener whose lanes are small enough to fill by hand.
class LaneTest : public FrameTest {
 protected:
  // Each test gets its own listener with one worker thread and two database slots, small enough to
  // fill with held handlers.
  void SetUp() override {
    turnstile.Reset();
    counted = 0;
    ServeOptions options;
    options.max_workers = 1;
    options.max_database_requests = 2;
    options.database_wait = kQueueWait;
    auto listener = Listener::Start(*engine_, "127.0.0.1:0", options);
    ASSERT_TRUE(listener) << listener.Err().Text();
    small_ = std::move(*listener);
    base_ = "http://127.0.0.1:" + std::to_string(small_->Port());
  }
  // The gate is opened before the listener is destroyed, so no handler is still waiting during
  // shutdown.
  void TearDown() override {
    turnstile.Open();
    small_.reset();
  }
  std::unique_ptr<Listener> small_;
  std::string base_;
};

// Database work beyond the lane's threads waits in its queue while the
// queue moves; once its oldest has waited past the bound, more is refused
// at once, and what waited that long is refused without running.
TEST_F(LaneTest, RefusesDatabaseWorkAtOnceWhenTheQueueStopsMovingWhileTheRestIsServed) {
  std::vector<std::future<tests::HttpResponse>> held;
  // These two requests take both database slots and wait at the gate.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return HttpRequest("POST", base_ + "/test/db-wait"); }));
  }
  ASSERT_TRUE(turnstile.WaitEntered(2));
  // A third request queues behind them; the sleep lets it wait 500 ms, past the 300 ms bound.
  auto queued = std::async(std::launch::async, [&] { return HttpRequest("POST", base_ + "/test/db-wait"); });
  std::this_thread::sleep_for(kQueueWait + std::chrono::milliseconds(200));

  auto start = std::chrono::steady_clock::now();
  // The queue has stopped moving past the bound, so this request is refused with 503 at once,
  // within 500 ms, and still passes through the CORS middleware.
  auto refused = HttpRequest("POST", base_ + "/test/db-wait", "", {"Origin: o"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("retry-after"), "1");
  EXPECT_EQ(refused.Header("access-control-allow-origin"), "*") << "refused through the middleware";
  EXPECT_EQ(refused.body, R"({"success":false,"code":503,"message":"database unavailable","data":null})");
  EXPECT_NE(LogText().find("[ERROR] http: POST /test/db-wait answered 503: the database lane is full"),
            std::string::npos);

  // Work that needs no database is not behind it.
  for (const char* target : {"/test/count", "/wx", "/no/such"}) {
    // GETs that need no database, including a 404, are answered within 500 ms although the
    // database lane is full.
    start = std::chrono::steady_clock::now();
    EXPECT_NE(HttpRequest("GET", base_ + target).status, 0) << target;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << target;
  }
  EXPECT_EQ(HttpRequest("OPTIONS", base_ + "/notice/message").status, 200);

  // Opening the gate lets both held requests store their data.
  turnstile.Open();
  for (auto& r : held) EXPECT_EQ(r.get().body, "stored");
  // The queued request had waited past the bound, so it is refused without running; only two
  // handlers entered.
  EXPECT_EQ(queued.get().status, 503) << "it waited past the bound";
  EXPECT_EQ(turnstile.Entered(), 2) << "the refused requests never ran";
  // With the lane free again, new database work is served.
  EXPECT_EQ(HttpRequest("POST", base_ + "/test/db-wait").body, "stored");
}

TEST_F(LaneTest, DropsARequestWhoseClientLeftBeforeAWorkerTookItUp) {
  // Takes the only worker and holds it at the gate.
  auto busy = std::async(std::launch::async, [&] { return HttpRequest("GET", base_ + "/test/wait"); });
  ASSERT_TRUE(turnstile.WaitEntered(1));
  {
    // Queued behind the only worker; its client gives up.
    RawConnection gone(small_->Port());
    // This connection queues behind the worker and closes at the end of the block, before the
    // worker is free.
    ASSERT_TRUE(gone.Send("GET /test/count HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  RawConnection waiting(small_->Port());
  ASSERT_TRUE(waiting.Send("GET /test/count HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The request from the connection that left is dropped, and the one still waiting is served once
  // the worker is free.
  turnstile.Open();
  EXPECT_EQ(busy.get().body, "waited");
  auto r = waiting.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "counted");
  // Queued behind both on the one worker: once it is served, so are they.
  EXPECT_EQ(HttpRequest("GET", base_ + "/test/count").body, "counted");
  // Only the waiting request and the last one reached /test/count, so the count is 2.
  EXPECT_EQ(counted, 2) << "the request of the client that left was not served";
}

}  // namespace
}  // namespace wxnotice::apiserver::server
