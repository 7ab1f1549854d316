/*
 * Tests HttpPost and HttpGet against one local Simulator that records requests per path and can
 * inject a fault: an error status, a truncated body or a hang. HttpPost returns a result checked
 * with Ok and Err, whose error texts start "http.HttpPost: "; HttpGet returns a Fetched of body,
 * err and status, whose error texts start "pkg.http.HttpGet==: ", or "pkg.http.HttpGet.read==: "
 * when the body breaks off. The tests cover failure without a peer, status reporting, logging,
 * query escaping and the request timeout.
 */
#include "pkg/http/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/log/log.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

namespace wxnotice::pkg::http {
namespace {

using tests::Simulator;

// A closed loopback port: nothing listens on port 1.
constexpr char kNobody[] = "http://127.0.0.1:1/binding";

// One simulator for the suite; each test starts from a clean record.
class HttpTest : public ::testing::Test {
 protected:
  // Built once and shared by every test in the suite, then freed at its end.
  static void SetUpTestSuite() { sim_ = new Simulator(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // Resetting before each test means Requests() counts only that test's calls.
  void SetUp() override { sim_->Reset(); }

  static Simulator* sim_;
};

Simulator* HttpTest::sim_ = nullptr;

bool StartsWith(const std::string& text, const std::string& prefix) {
  // rfind from position 0 can match only at the start.
  return text.rfind(prefix, 0) == 0;
}

TEST_F(HttpTest, HttpPostWithoutReachablePeerFails) {
  // An empty address, a non-http scheme and a closed port must all fail with the function's own
  // prefix.
  for (std::string url :
       {std::string(), std::string("ftp://127.0.0.1:1/x"), std::string(kNobody)}) {
    auto answer = HttpPost(url, "application/json", "{}");
    ASSERT_FALSE(answer.Ok()) << url;
    EXPECT_TRUE(StartsWith(answer.Err().Text(), "http.HttpPost: ")) << answer.Err().Text();
  }
}

// Any HTTP status, 404 or 500 included, is an answer rather than an error; the simulator has no
// handler for /binding, hence 404 without a fault.
TEST_F(HttpTest, HttpPostCountsAnyAnswerAndLeavesTheBodyUnread) {
  struct {
    const char* name;
    std::optional<Simulator::Fault> fault;
    long status;
    std::string line;
  } cases[] = {
      {"error page", Simulator::Fault{.path = "/binding", .status = 500}, 500,
       "500 Internal Server Error"},
      {"unknown path", std::nullopt, 404, "404 Not Found"},
      // A body that breaks off is never noticed: it is not read.
      {"broken body", Simulator::Fault{.path = "/binding", .truncate = true}, 404, "404 Not Found"},
  };
  for (const auto& c : cases) {
    // Reset per case, so each case sees only its own fault and exactly one recorded request.
    sim_->Reset();
    if (c.fault) sim_->Inject(*c.fault);
    auto answer = HttpPost(sim_->Base() + "/binding", "application/json", R"({"openid":"o1"})");
    ASSERT_TRUE(answer.Ok()) << c.name << ": " << answer.Err().Text();
    EXPECT_EQ(answer->StatusCode, c.status) << c.name;
    EXPECT_EQ(answer->Status(), c.line) << c.name;
    auto requests = sim_->Requests("/binding");
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"], R"({"openid":"o1"})");
    // Header names in the record are lower-cased.
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  }
}

TEST_F(HttpTest, HttpPostLogsTheCall) {
  tests::TempDir dir;
  // Init returns a falsy value when it succeeds; every file in the directory is read below, since
  // the log's file name need not be exactly app.log.
  ASSERT_FALSE(log::Init(log::Config{"info", (dir.Path() / "app.log").string(), false}));
  auto answer = HttpPost(sim_->Base() + "/binding", "application/json", R"({"openid":"o1"})");
  // Re-initialising without a file closes the old one, so its text is complete before it is read.
  ASSERT_FALSE(log::Init(log::Config{"error", "", false}));  // closes the file
  ASSERT_TRUE(answer.Ok());
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    std::ifstream in(entry.path());
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("[INFO] pkg.http.HttpPost{url:" + sim_->Base() +
                      R"(/binding,contentType:application/json,body:{"openid":"o1"}})"),
            std::string::npos)
      << text;
}

TEST_F(HttpTest, HttpGetWithoutParamsEndsItsAddressInQuestionMark) {
  // Fetched unpacks as body, err and status; an empty parameter list still adds the "?".
  auto [body, err, status] = HttpGet(sim_->Base() + "/cgi-bin/showqrcode", {});
  EXPECT_FALSE(err) << err->Text();
  EXPECT_EQ(body, "ticket not found");  // the 404 page comes back like any body
  EXPECT_EQ(status, 404);
  auto requests = sim_->Requests("/cgi-bin/showqrcode");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/cgi-bin/showqrcode?");
}

TEST_F(HttpTest, HttpGetEscapesTicketsSoTheyArriveIntact) {
  // Gets a token with the simulator's appid and secret, creates a QR ticket with it, and checks
  // the ticket has +, / or =, which must be escaped.
  const auto& settings = sim_->Settings();
  auto token_answer = HttpGet(sim_->Base() + "/cgi-bin/token", {{"appid", settings.appid},
                                                                {"grant_type", "client_credential"},
                                                                {"secret", settings.secret}});
  ASSERT_FALSE(token_answer.err);
  std::string token = nlohmann::json::parse(token_answer.body).at("access_token");
  auto created = tests::HttpRequest(
      "POST", sim_->Base() + "/cgi-bin/qrcode/create?access_token=" + token,
      R"({"expire_seconds":259200,"action_name":"QR_STR_SCENE","action_info":{"scene":{"scene_str":"farm.12"}}})");
  std::string ticket = nlohmann::json::parse(created.body).at("ticket");
  ASSERT_NE(ticket.find_first_of("+/="), std::string::npos) << ticket;

  auto [image, err, status] = HttpGet(sim_->Base() + "/cgi-bin/showqrcode", {{"ticket", ticket}});
  EXPECT_FALSE(err);
  EXPECT_EQ(status, 200);
  // The first bytes of the body are the PNG file signature.
  EXPECT_TRUE(StartsWith(image, "\x89PNG\r\n\x1a\n")) << image.substr(0, 40);
  auto requests = sim_->Requests("/cgi-bin/showqrcode");
  ASSERT_EQ(requests.size(), 1u);
  // The simulator decoded the parameter back to the ticket exactly, so escaping round-trips.
  EXPECT_EQ(requests[0]["params"]["ticket"], ticket);
}

TEST_F(HttpTest, HttpGetFailures) {
  // Without a peer: no body, and the address in the text has no query.
  auto lost = HttpGet(kNobody, {{"secret", "s3cr3t-value"}});
  EXPECT_EQ(lost.body, "");
  ASSERT_TRUE(lost.err);
  EXPECT_TRUE(StartsWith(lost.err->Text(), "pkg.http.HttpGet==: ")) << lost.err->Text();
  EXPECT_EQ(lost.err->Text().find("s3cr3t-value"), std::string::npos) << lost.err->Text();

  // A body that breaks off: what came, and the read error.
  sim_->Inject({.path = "/cgi-bin/showqrcode", .truncate = true});
  // The part of the body that came is kept alongside the read error.
  auto broken = HttpGet(sim_->Base() + "/cgi-bin/showqrcode", {{"ticket", "none"}});
  EXPECT_EQ(broken.body, "ticket not found");
  ASSERT_TRUE(broken.err);
  EXPECT_TRUE(StartsWith(broken.err->Text(), "pkg.http.HttpGet.read==: ")) << broken.err->Text();
}

TEST_F(HttpTest, SilentPeerIsCutOffAfterRequestTimeout) {
  // Connect is allowed 5 s, so only the 1 s request limit can end these calls; the checks below
  // want 0.9 s to 4 s.
  const Timeouts limits{.connect = std::chrono::seconds(5), .request = std::chrono::seconds(1)};
  auto elapsed_of = [](auto&& call) {
    auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
  };

  sim_->Inject({.path = "/binding", .hang = true});
  util::MaybeError post_err;
  auto post_time = elapsed_of(
      [&] { post_err = HttpPost(sim_->Base() + "/binding", "text/plain", "x", limits).ErrorOrNone(); });
  ASSERT_TRUE(post_err);
  EXPECT_TRUE(StartsWith(post_err->Text(), "http.HttpPost: ")) << post_err->Text();

  sim_->Inject({.path = "/cgi-bin/showqrcode", .hang = true});
  Fetched fetched;
  auto get_time = elapsed_of([&] { fetched = HttpGet(sim_->Base() + "/cgi-bin/showqrcode", {}, limits); });
  ASSERT_TRUE(fetched.err);
  EXPECT_TRUE(StartsWith(fetched.err->Text(), "pkg.http.HttpGet==: ")) << fetched.err->Text();

  for (auto elapsed : {post_time, get_time}) {
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace wxnotice::pkg::http
