/*
 * Runs OfficialAccount against a local platform simulator, covering template sends, QR code
 * creation and access-token fetches. Each test checks what the simulator recorded for every
 * request: method, query, body and headers. Faults injected into the simulator are consumed in
 * order for each path, and Reset clears both the faults and the record. The tests cover the repeat
 * rules for refused tokens and busy answers, and the on-disk token cache under TMPDIR. That cache
 * is shared by clients of one AppID. Concurrency, expiry timing and logging are also checked, and
 * NewOfficialAccount is checked for how it fills a client from a configuration.
 */
#include "middleware/notice/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "middleware/notice/notice.h"
#include "middleware/notice/token_cache.h"
#include "pkg/http/client.h"
#include "pkg/log/log.h"
#include "tests/middleware/notice/test_env.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

namespace wxnotice::middleware::notice {
namespace {

using tests::Simulator;
using Fault = Simulator::Fault;

constexpr char kSendPath[] = "/cgi-bin/message/template/send";
constexpr char kQrPath[] = "/cgi-bin/qrcode/create";
constexpr char kTokenPath[] = "/cgi-bin/token";
// A fixed template body; every test that inspects the record checks that it arrived unchanged.
constexpr char kMsg[] =
    R"({"touser":"oUser1","template_id":"tpl-1","data":{"first":{"value":"feed the calves"}}})";

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Returns "" when there is no error, so expected texts can use "" for none.
std::string ErrText(const pkg::util::MaybeError& err) { return err ? err->Text() : ""; }

// One simulator for the suite; each test has an empty token cache of its
// own as TMPDIR and a clean simulator record.
class ClientTest : public ::testing::Test {
 protected:
  // One simulator serves the whole suite. SetUp resets it before each test, so no test depends on
  // another's faults or records.
  static void SetUpTestSuite() { sim_ = new Simulator(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { sim_->Reset(); }

  // The simulator's credentials, with both the API base and the MP base pointing at the simulator.
  static apiserver::config::WxConfig Settings() {
    apiserver::config::WxConfig settings;
    settings.AppID = sim_->Settings().appid;
    settings.AppSecret = sim_->Settings().secret;
    settings.Token = sim_->Settings().token;
    settings.EncodingAESKey = sim_->Settings().encoding_aes_key;
    settings.ApiBase = sim_->Base();
    settings.MpBase = sim_->Base();
    return settings;
  }

  // The token cached on disk for the simulator's AppID, or "" when none is cached.
  static std::string CachedToken() { return ReadCachedToken(sim_->Settings().appid).value_or(""); }

  static Simulator* sim_;
  // Members are constructed in declaration order, so TMPDIR points at the fresh directory before
  // account_ is built and is restored only after account_ is destroyed.
  tests::TempDir cache_;
  ScopedEnv tmpdir_{"TMPDIR", cache_.Path().string()};
  OfficialAccount account_{Settings()};
};

Simulator* ClientTest::sim_ = nullptr;

TEST_F(ClientTest, SendsTheTemplateWithAFetchedAndCachedToken) {
  // With an empty cache, the first call makes one token GET and then a send that carries the token
  // now in the cache.
  auto [answer, err, failure, status, errcode] = account_.MsgTemplate(kMsg);
  EXPECT_FALSE(err) << err->Text();
  EXPECT_TRUE(StartsWith(answer, R"({"errcode":0,"errmsg":"ok","msgid":)")) << answer;

  auto tokens = sim_->Requests(kTokenPath);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["method"], "GET");
  // The parameters must appear in exactly this order.
  EXPECT_EQ(tokens[0]["query"],
            "appid=" + sim_->Settings().appid +
                "&grant_type=client_credential&secret=" + sim_->Settings().secret);
  auto sends = sim_->Requests(kSendPath);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["body"], kMsg);
  EXPECT_EQ(sends[0]["query"], "access_token=" + CachedToken());
  EXPECT_EQ(sends[0]["headers"]["content-type"], "application/json;charset=utf-8");
  EXPECT_EQ(sends[0]["headers"]["user-agent"], kUserAgent);

  // The cached token serves the next call, also of a new client (a restart).
  EXPECT_FALSE(OfficialAccount(Settings()).MsgTemplate(kMsg).err);
  // Still one token fetch across both clients, because the second client read the token from the
  // disk cache.
  EXPECT_EQ(sim_->Count(kTokenPath), 1u);
  EXPECT_EQ(sim_->Count(kSendPath), 2u);
}

// Rules shown by the rows: a token refusal (42001 or 40001) brings one new token and one repeat. A
// busy answer (-1) brings one repeat, even after a token refusal. Any other code or status ends
// the call. For example, "expired then busy" makes three sends and one token fetch and ends
// accepted, while "expired twice" stops after two sends with the refusal as the error.
TEST_F(ClientTest, RepeatRules) {
  const std::string busy = R"({"errcode":-1,"errmsg":"system error"})";
  const std::string expired = R"({"errcode":42001,"errmsg":"access_token expired"})";
  struct {
    const char* name;
    std::vector<Fault> faults;  // on the send endpoint, in order
    size_t sends;
    size_t token_requests;
    std::string err;     // after "notice.MsgTemplate{}: "; "" for none
    std::string answer;  // "ok": the platform's acceptance
  } cases[] = {
      {"accepted", {}, 1, 0, "", "ok"},
      {"token expired", {{.path = kSendPath, .errcode = 42001}}, 2, 1, "", "ok"},
      {"token invalid", {{.path = kSendPath, .errcode = 40001}}, 2, 1, "", "ok"},
      {"busy once", {{.path = kSendPath, .errcode = -1}}, 2, 0, "", "ok"},
      {"busy twice", {{.path = kSendPath, .count = 2, .errcode = -1}}, 2, 0, "system busy", busy},
      {"expired then busy",
       {{.path = kSendPath, .errcode = 42001}, {.path = kSendPath, .errcode = -1}},
       3,
       1,
       "",
       "ok"},
      {"expired then busy twice",
       {{.path = kSendPath, .errcode = 42001}, {.path = kSendPath, .count = 2, .errcode = -1}},
       3,
       1,
       "system busy",
       busy},
      {"expired twice",
       {{.path = kSendPath, .count = 2, .errcode = 42001}},
       2,
       1,
       "access token expire",
       expired},
      {"other code",
       {{.path = kSendPath, .errcode = 43004}},
       1,
       0,
       R"({"errcode":43004,"errmsg":"require subscribe"})",
       R"({"errcode":43004,"errmsg":"require subscribe"})"},
      {"bad gateway", {{.path = kSendPath, .status = 502}}, 1, 0, "Status 502 Bad Gateway", ""},
      {"busy then bad gateway",
       {{.path = kSendPath, .errcode = -1}, {.path = kSendPath, .status = 502}},
       2,
       0,
       "Status 502 Bad Gateway",
       ""},
      {"not JSON",
       {{.path = kSendPath, .body = "<html>"}},
       1,
       0,
       "decode answer: invalid JSON at byte 1",
       "<html>"},
      {"errmsg not a text",
       {{.path = kSendPath, .body = R"({"errcode":1,"errmsg":[]})"}},
       1,
       0,
       "decode answer: errmsg is not a text",
       R"({"errcode":1,"errmsg":[]})"},
  };
  // Filling the cache first means token_requests counts only the fetches that refusals caused.
  ASSERT_FALSE(account_.MsgTemplate(kMsg).err);  // a token in the cache
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Reset();
    for (const auto& fault : c.faults) sim_->Inject(fault);
    std::string token_before = CachedToken();

    auto [answer, err, failure, status, errcode] = account_.MsgTemplate(kMsg);

    // Errors are prefixed with the method's label.
    EXPECT_EQ(ErrText(err), c.err.empty() ? "" : "notice.MsgTemplate{}: " + c.err);
    if (c.answer == "ok") {
      EXPECT_TRUE(StartsWith(answer, R"({"errcode":0,"errmsg":"ok")")) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    auto sends = sim_->Requests(kSendPath);
    ASSERT_EQ(sends.size(), c.sends);
    EXPECT_EQ(sim_->Count(kTokenPath), c.token_requests);
    for (const auto& send : sends) EXPECT_EQ(send["body"], kMsg);
    if (c.token_requests == 1) {
      // The rejected token was deleted and replaced; the repeat used the new one.
      EXPECT_EQ(sends[0]["params"]["access_token"], token_before);
      EXPECT_EQ(sends[1]["params"]["access_token"], CachedToken());
      EXPECT_NE(CachedToken(), token_before);
    }
    // Every send after the refresh must repeat the previous one's target exactly. For example, in
    // "expired then busy", send 2 repeats send 1 with the new token.
    for (size_t i = 1 + c.token_requests; i < sends.size(); ++i) {
      EXPECT_EQ(sends[i]["target"], sends[i - 1]["target"]);  // a busy repeat is unchanged
    }
  }
}

// A truncated body keeps what arrived as the answer, and the call fails as kBroken with the 200
// status that had already come.
TEST_F(ClientTest, BrokenAnswerBodyGivesWhatCameAndTheError) {
  ASSERT_FALSE(account_.MsgTemplate(kMsg).err);  // a token in the cache
  sim_->Inject({.path = kSendPath, .truncate = true});
  auto [answer, err, failure, status, errcode] = account_.MsgTemplate(kMsg);
  EXPECT_TRUE(StartsWith(answer, R"({"errcode":0,"errmsg":"ok")")) << answer;
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err->Text(), "notice.MsgTemplate{}: ")) << err->Text();
  EXPECT_EQ(failure, ApiResult::Failure::kBroken);
  EXPECT_EQ(status, 200);
}

// QR creation follows the same busy rule as sends: one identical repeat, then the busy answer,
// kRefused and errcode -1.
TEST_F(ClientTest, QrCreateBusyTwiceIsSystemBusyWithTheAnswer) {
  sim_->Inject({.path = kQrPath, .count = 2, .errcode = -1});
  auto [answer, err, failure, status, errcode] = account_.CreateQRCode("farm.12");
  EXPECT_EQ(answer, R"({"errcode":-1,"errmsg":"system error"})");
  EXPECT_EQ(ErrText(err), "notice.CreateQRCode==: system busy");
  EXPECT_EQ(failure, ApiResult::Failure::kRefused);
  EXPECT_EQ(errcode, -1);
  auto creates = sim_->Requests(kQrPath);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1]["target"], creates[0]["target"]);
  EXPECT_EQ(creates[1]["body"], creates[0]["body"]);
}

// A scene containing a quote, a backslash, markup, an ampersand and a tab must reach the platform
// as a JSON string that parses back to the same text. It sits inside the fixed QR_STR_SCENE body
// with a 259200-second expiry. The ticket check shows the answer keeps its + / = characters.
TEST_F(ClientTest, QrSceneIsCarriedAsValidJsonUnchanged) {
  const std::string scene = "farm\"1\\2</x>&\t.12";
  auto [answer, err, failure, status, errcode] = account_.CreateQRCode(scene);
  EXPECT_FALSE(err) << err->Text();
  auto created = nlohmann::json::parse(answer);  // the usual answer has no errcode
  EXPECT_NE(created.value("ticket", "").find_first_of("+/="), std::string::npos) << answer;

  auto creates = sim_->Requests(kQrPath);
  ASSERT_EQ(creates.size(), 1u);
  std::string body = creates[0]["body"];
  EXPECT_TRUE(StartsWith(
      body,
      R"({"expire_seconds":259200,"action_name":"QR_STR_SCENE","action_info":{"scene":{"scene_str":)"))
      << body;
  auto doc = nlohmann::json::parse(body);
  EXPECT_EQ(doc["action_info"]["scene"]["scene_str"], scene);
  EXPECT_EQ(creates[0]["headers"]["content-type"], "application/json;charset=utf-8");
  EXPECT_EQ(creates[0]["headers"]["user-agent"], kUserAgent);
}

// Whatever way the token fetch fails, no send is made, the answer is empty, nothing is cached, and
// the error text never contains the secret.
TEST_F(ClientTest, TokenFailuresStopTheCallAndCacheNothing) {
  auto wrong_secret = Settings();
  wrong_secret.AppSecret = "ffffffffffffffffffffffffffffffff";
  auto no_platform = Settings();
  // Port 1 on loopback has no listener here, so the fetch gets a transport error whose text starts
  // with the quoted address.
  no_platform.ApiBase = "http://127.0.0.1:1";
  struct {
    const char* name;
    apiserver::config::WxConfig settings;
    std::optional<Fault> fault;
    std::string err;  // after "notice.MsgTemplate{}: "; a prefix when prefix is set
    bool prefix = false;
  } cases[] = {
      {"wrong secret", wrong_secret, std::nullopt,
       R"({"errcode":40125,"errmsg":"invalid appsecret"})"},
      {"bad gateway", Settings(), Fault{.path = kTokenPath, .status = 502},
       "GET " + sim_->Base() + "/cgi-bin/token RETURN 502 Bad Gateway"},
      {"not JSON", Settings(), Fault{.path = kTokenPath, .body = "oops"}, "Unmarshal error oops"},
      {"refused", Settings(), Fault{.path = kTokenPath, .errcode = -1},
       R"({"errcode":-1,"errmsg":"system error"})"},
      {"no platform", no_platform, std::nullopt,
       "Get \"http://127.0.0.1:1/cgi-bin/token\": ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Reset();
    if (c.fault) sim_->Inject(*c.fault);
    OfficialAccount account(c.settings);
    auto [answer, err, failure, status, errcode] = account.MsgTemplate(kMsg);
    EXPECT_EQ(answer, "");
    std::string want = "notice.MsgTemplate{}: " + c.err;
    EXPECT_TRUE(c.prefix ? StartsWith(ErrText(err), want) : ErrText(err) == want) << ErrText(err);
    EXPECT_EQ(ErrText(err).find(c.settings.AppSecret), std::string::npos);
    EXPECT_EQ(sim_->Count(kSendPath), 0u);
    EXPECT_EQ(CachedToken(), "");
  }
  // Nothing was cached, so every call asks again.
  sim_->Reset();
  OfficialAccount account(wrong_secret);
  account.MsgTemplate(kMsg);
  account.CreateQRCode("farm.12");
  EXPECT_EQ(sim_->Count(kTokenPath), 2u);
}

// Holding the token answer for 300 ms keeps the other threads waiting on the lock while one fetch
// is in flight; afterwards all of them must use that one token.
TEST_F(ClientTest, TwentyConcurrentSendsFetchOneToken) {
  sim_->Inject({.path = kTokenPath, .delay_ms = 300});  // keep the others waiting on the lock
  std::vector<std::thread> threads;
  std::vector<std::string> errors(20);
  for (size_t i = 0; i < errors.size(); ++i) {
    // Each thread writes only its own slot, and the vector is sized before any thread starts, so
    // it never reallocates and needs no lock.
    threads.emplace_back([&, i] { errors[i] = ErrText(account_.MsgTemplate(kMsg).err); });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(sim_->Count(kTokenPath), 1u);
  EXPECT_EQ(sim_->Count(kSendPath), 20u);
}

// With expires_in 7200, the cached token is still used at 7199 seconds and is refetched at 7200,
// so expiry leaves no margin.
TEST_F(ClientTest, ExpiresInIsHonouredToTheSecond) {
  ShiftedClock clock;
  ASSERT_FALSE(account_.MsgTemplate(kMsg).err);
  std::string first = CachedToken();
  clock.Set(7199);
  ASSERT_FALSE(account_.MsgTemplate(kMsg).err);
  EXPECT_EQ(sim_->Count(kTokenPath), 1u);
  clock.Set(7200);
  ASSERT_FALSE(account_.MsgTemplate(kMsg).err);
  EXPECT_EQ(sim_->Count(kTokenPath), 2u);
  auto sends = sim_->Requests(kSendPath);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[1]["params"]["access_token"], first);
  EXPECT_NE(sends[2]["params"]["access_token"], first);
}

// The scenario covers a plain send and a send repeated after 42001 and then -1. It also covers a
// QR call, an unreachable platform, and a token fetch answered 502 after the cached token is
// deleted. Every expected line must appear both in the log file and on captured stdout.
TEST_F(ClientTest, LogsEveryCallButNeverTheSecretOrToken) {
  tests::TempDir logs;
  ASSERT_FALSE(
      pkg::log::Init(pkg::log::Config{"info", (logs.Path() / "notice.log").string(), true}));
  ::testing::internal::CaptureStdout();
  account_.MsgTemplate(kMsg);
  sim_->Inject({.path = kSendPath, .errcode = 42001});
  sim_->Inject({.path = kSendPath, .errcode = -1});
  account_.MsgTemplate(kMsg);
  account_.CreateQRCode("farm.12");
  auto no_platform = Settings();
  no_platform.ApiBase = "http://127.0.0.1:1";
  OfficialAccount(no_platform).MsgTemplate(kMsg);
  sim_->Inject({.path = kTokenPath, .status = 502});
  DeleteCachedToken(sim_->Settings().appid);
  account_.MsgTemplate(kMsg);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Logging is reset to error level with no file before the temporary log directory is removed.
  ASSERT_FALSE(pkg::log::Init(pkg::log::Config{"error", "", false}));

  std::string file;
  for (const auto& entry : std::filesystem::directory_iterator(logs.Path()))
    file += tests::ReadFile(entry.path());
  const std::string base = sim_->Base();
  for (const std::string& line :
       {"[INFO] notice.token GET " + base + "/cgi-bin/token: new token, expires_in 7200",
        "[INFO] notice.request POST " + base + "/cgi-bin/message/template/send: 200 OK",
        "[INFO] notice.repeat{access token expire} POST " + base +
            "/cgi-bin/message/template/send: 200 OK",
        "[INFO] notice.repeat{system busy} POST " + base + "/cgi-bin/message/template/send: 200 OK",
        std::string("[INFO] notice.CreateQRCode{sceneStr  ==> farm.12"),
        "[INFO] notice.request POST " + base + "/cgi-bin/qrcode/create: 200 OK",
        "[INFO] notice.token GET " + base + "/cgi-bin/token: GET " + base +
            "/cgi-bin/token RETURN 502 Bad Gateway"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }

  // Collects the secret plus every access_token the simulator saw. The 42001 refusal replaced the
  // first token, so at least two tokens exist. None may appear in the log file, in captured
  // stdout, or in the simulator process's own output.
  std::set<std::string> secrets{sim_->Settings().secret};
  for (const auto& request : sim_->Requests()) {
    if (request["params"].contains("access_token"))
      secrets.insert(request["params"]["access_token"]);
  }
  ASSERT_GE(secrets.size(), 3u);  // the secret and two tokens
  for (const auto& secret : secrets) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sim_->Proc().Stdout().find(secret), std::string::npos) << secret;
    EXPECT_EQ(sim_->Proc().Stderr().find(secret), std::string::npos) << secret;
  }
}

// With no wx table, the client has empty credentials, the default QR image address, and timeouts
// of 5 s to connect and 30 s per request. With a wx table, MpBase becomes the base of the QR image
// address and the Http timeouts are taken in seconds.
TEST(NewOfficialAccountTest, BuildsTheClientFromTheSettings) {
  apiserver::config::Config conf;
  auto empty = NewOfficialAccount(conf);  // no wx table: empty settings, default addresses
  EXPECT_EQ(empty->AppID(), "");
  EXPECT_EQ(empty->QRImageAddress(), "https://mp.weixin.qq.com/cgi-bin/showqrcode");
  EXPECT_EQ(empty->Timeouts().connect, std::chrono::seconds(5));
  EXPECT_EQ(empty->Timeouts().request, std::chrono::seconds(30));

  conf.Wx = apiserver::config::WxConfig{};
  conf.Wx->AppID = "wx0123456789abcdef";
  conf.Wx->Token = "tok";
  conf.Wx->EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  conf.Wx->MpBase = "http://127.0.0.1:9";
  conf.Http.ConnectTimeout = 2;
  conf.Http.RequestTimeout = 7;
  auto account = NewOfficialAccount(conf);
  EXPECT_EQ(account->AppID(), "wx0123456789abcdef");
  EXPECT_EQ(account->Token(), "tok");
  EXPECT_EQ(account->EncodingAESKey(), "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
  EXPECT_EQ(account->QRImageAddress(), "http://127.0.0.1:9/cgi-bin/showqrcode");
  EXPECT_EQ(account->Timeouts().connect, std::chrono::seconds(2));
  EXPECT_EQ(account->Timeouts().request, std::chrono::seconds(7));
}

}  // namespace
}  // namespace wxnotice::middleware::notice
