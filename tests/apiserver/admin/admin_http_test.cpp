// The operators' pages on the real binary over loopback sockets, on a real
// MariaDB: off without [admin] token, sign-in and its cookie, sessions that
// expire, CSRF tokens, the slowed guessing, and no secret on any page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiserver/admin/login_limiter.h"
#include "apiserver/admin/session.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono;
using apiserver::admin::SessionKeys;

// Long enough to pass the 22-character check that start-up applies; the tests check that it never
// shows on a page.
constexpr char kAdminToken[] = "op-Secret-7f3a9c-2b8e1d40";
// Start grants it only the sys_name farm through the [[api.tokens]] table.
constexpr char kApiToken[] = "k3Yq9-farm-erp";
constexpr char kForm[] = "Content-Type: application/x-www-form-urlencoded";

// One of each HTML page. The message paths name message 1 and recipient oFarmer1, as
// AddFailedMessage writes them.
const std::vector<std::string> kPages = {"/admin/", "/admin/types", "/admin/messages?recipient=oFarmer1",
                                         "/admin/messages/1", "/admin/runs"};
// The JSON counterparts of kPages, in the same order; a refused request gets 401 here instead of a
// redirect to the sign-in form.
const std::vector<std::string> kApi = {"/admin/api/overview", "/admin/api/types", "/admin/api/messages?recipient=oFarmer1",
                                       "/admin/api/messages/1", "/admin/api/runs"};

// Seconds since the epoch, the unit these tests pass to SessionKeys::Sign for a session's end.
int64_t Now() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

// The cookie's value from a Set-Cookie header.
std::string CookieValue(const std::string& set_cookie) {
  size_t eq = set_cookie.find('='), semi = set_cookie.find(';');
  // For "wxnotice_admin=abc; Path=/admin" this gives "abc"; with no ';', npos makes substr run to
  // the end.
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

class AdminPages : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Shared();
    // Every test shares one database server; without a reachable one the test is skipped, not
    // failed.
    if (!db_) GTEST_SKIP() << kNoTestServer;
    // Starts each test from empty tables.
    db_->Truncate();
  }

  // The default table turns the pages on with kAdminToken; "" leaves them off, and a table with
  // listen moves them to a port of their own.
  void Start(const std::string& admin_table = std::string("\n[admin]\ntoken = \"") + kAdminToken + "\"\n",
             const std::string& dsn_options = "parseTime=true") {
    ServiceUnderTest::Options options;
    options.dsn_options = dsn_options;
    // The API token table is always appended, so every instance also serves the notice API.
    options.extra_tables = admin_table + "\n[[api.tokens]]\ntoken = \"" + kApiToken + "\"\nsys_names = [\"farm\"]\n";
    // Replaces any service an earlier Start began.
    service_ = std::make_unique<ServiceUnderTest>(*db_, sim_, options);
  }
  std::string Url(const std::string& path) const { return service_->Base() + path; }

  HttpResponse SignIn(const std::string& token, std::vector<std::string> headers = {}) {
    headers.push_back(kForm);
    // The token goes only in a form-encoded body; callers add headers such as X-Forwarded-Proto.
    return HttpRequest("POST", Url("/admin/login"), "token=" + token, headers);
  }
  // A valid session's cookie value.
  std::string Session() {
    auto r = SignIn(kAdminToken);
    // EXPECT, not ASSERT: a failed sign-in is reported, and the test goes on with whatever cookie
    // came back.
    EXPECT_EQ(r.status, 303) << r.body;
    return CookieValue(r.Header("set-cookie"));
  }
  HttpResponse Get(const std::string& path, const std::string& cookie, std::vector<std::string> headers = {}) {
    // The header is sent even for an empty cookie, which the refusal cases rely on.
    headers.push_back("Cookie: wxnotice_admin=" + cookie);
    return HttpRequest("GET", Url(path), "", headers);
  }
  HttpResponse Post(const std::string& path, const std::string& cookie, const std::string& body) {
    return HttpRequest("POST", Url(path), body, {kForm, "Cookie: wxnotice_admin=" + cookie});
  }

  // A type, and a message to two recipients whose first failed for good.
  void AddFailedMessage(const std::string& sys_name = "farm", const std::string& value = "Cow 1024: vaccination due") {
    // Rows are written directly through the admin connection on fresh tables, so the message gets
    // the id 1 that kPages uses.
    auto& admin = db_->Admin();
    admin.Query("insert into message_type (sys_name,pasture_id,service_id,type_name,remind_type,template_id) values ('" +
                sys_name + "',12,5,'vaccination',1,'TPL-1')");
    // sys_name and value go into the SQL text unquoted, so a test can store markup; the values
    // passed hold no single quote.
    admin.Query("insert into message (sys_name,pasture_id,service_id,msg_content,target,status) values ('" + sys_name +
                "',12,5,'{\"data\":{\"first\":{\"value\":\"" + value +
                "\",\"color\":\"\"}},\"miniprogram\":{\"appid\":\"\",\"pagepath\":\"\"},\"template_id\":\"TPL-1\"}',"
                "'[\"oFarmer1\",\"oFarmer2\"]',1)");
    // oFarmer1 failed with errcode 43004, which the English page shows as a readable reason;
    // oFarmer2 was sent, so it has no retry.
    admin.Query("insert into delivery (message_id,openid,push_no,state,attempts,errcode,errmsg,first_attempt_at,"
                "last_attempt_at) values (1,'oFarmer1',1,'failed',1,43004,'require subscribe',now(3),now(3)),"
                "(1,'oFarmer2',1,'sent',1,null,'',now(3),now(3))");
  }

  TestDatabase* db_ = nullptr;
  Simulator sim_;
  std::unique_ptr<ServiceUnderTest> service_;
};

TEST_F(AdminPages, OffWithoutAdminToken) {
  Start("");
  // Even the sign-in form and the stylesheet give the same plain 404 body as an unknown route.
  for (const auto& path : {"/admin/", "/admin/login", "/admin/style.css", "/admin/api/overview", "/admin/runs"}) {
    auto r = HttpRequest("GET", Url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
  EXPECT_EQ(SignIn(kAdminToken).status, 404);
}

TEST_F(AdminPages, SignInSetsAStrictCookieForTwelveHours) {
  Start();
  auto wrong = SignIn("not-the-token");
  // A wrong token gets no cookie and sees the sign-in form again.
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Header("set-cookie"), "");
  EXPECT_NE(wrong.body.find("name=\"token\""), std::string::npos) << "the form again";

  auto plain = SignIn(kAdminToken);
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("location"), "/admin/");
  std::string cookie = plain.Header("set-cookie");
  EXPECT_TRUE(cookie.starts_with("wxnotice_admin=")) << cookie;
  // Max-Age 43200 is 12 × 3600 seconds.
  for (const char* flag : {"; Path=/admin", "; Max-Age=43200", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(cookie.find(flag), std::string::npos) << flag << " in " << cookie;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;

  // Secure is added only when the proxy header says the request came over HTTPS.
  auto https = SignIn(kAdminToken, {"X-Forwarded-Proto: https"});
  EXPECT_NE(https.Header("set-cookie").find("; Secure"), std::string::npos) << https.Header("set-cookie");

  auto page = Get("/admin/", CookieValue(cookie));
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("x-frame-options"), "DENY");
  EXPECT_EQ(page.Header("cache-control"), "no-store");
  // With default-src 'none' and no script tag, the page runs no script at all.
  EXPECT_NE(page.Header("content-security-policy").find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.Header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
}

TEST_F(AdminPages, EveryPageNeedsAValidUnexpiredSession) {
  Start();
  AddFailedMessage();
  // Derives from kAdminToken the same keys the server uses, so the test can make cookies with any
  // end time.
  SessionKeys keys(kAdminToken);
  // A correctly signed cookie that ends 13 hours ahead is refused, since no session lasts more
  // than twelve.
  struct {
    const char* what;
    std::string cookie;
  } refused[] = {
      {"no cookie", ""},
      {"expired a second ago", keys.Sign(Now() - 1)},
      {"signed by another token", SessionKeys("another-token").Sign(Now() + 3600)},
      {"valid longer than a session lasts", keys.Sign(Now() + 13 * 3600)},
      {"not a signature", "1999999999.00.00"},
  };
  for (const auto& c : refused) {
    for (const auto& path : kPages) {
      auto r = Get(path, c.cookie);
      EXPECT_EQ(r.status, 303) << c.what << " " << path;
      EXPECT_EQ(r.Header("location"), "/admin/login") << c.what << " " << path;
    }
    // API paths answer 401 where pages redirect.
    for (const auto& path : kApi) EXPECT_EQ(Get(path, c.cookie).status, 401) << c.what << " " << path;
  }
  // A cookie of another instance with the same token, shortly before its end.
  std::string ending = keys.Sign(Now() + 5);
  for (const auto& path : kPages) EXPECT_EQ(Get(path, ending).status, 200) << path;
  for (const auto& path : kApi) EXPECT_EQ(Get(path, ending).status, 200) << path;
  // Requests are counted by the route's pattern, not by each message's path.
  auto metrics = HttpRequest("GET", Url("/metrics")).body;
  // The route label is the pattern, so each message id does not add a new series.
  EXPECT_NE(metrics.find(R"(route="/admin/messages/{id}",status="200")"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find(R"(route="/admin/messages/1")"), std::string::npos);
}

TEST_F(AdminPages, FormsWithoutTheSessionsCsrfTokenAreRefused) {
  Start();
  AddFailedMessage();
  // Status 0 makes the message cancellable; a cancel sets the status to 1.
  db_->Admin().Query("update message set status=0");
  std::string session = Session();
  // A second sign-in gives a second session, whose CSRF token must not work for the first.
  std::string other_session = Session();
  SessionKeys keys(kAdminToken);
  struct {
    const char* what;
    std::string body;
  } refused[] = {
      {"no token", "action=cancel"},
      {"empty token", "action=cancel&csrf="},
      {"another session's token", "action=cancel&csrf=" + keys.Csrf(other_session)},
      {"retry without a token", "action=retry&openid=oFarmer1&push_no=1"},
  };
  for (const auto& c : refused) {
    auto r = Post("/admin/messages/1", session, c.body);
    EXPECT_EQ(r.status, 403) << c.what;
  }
  // None of the refused forms changed the message or recorded an action.
  EXPECT_EQ(db_->Admin().Scalar("select status from message where id=1"), "0");
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from operator_action"), "0");
  // Signing out is a form too, and it needs the token.
  EXPECT_EQ(Post("/admin/logout", session, "").status, 403);

  // The CSRF token is derived from the session's cookie value under the same keys.
  auto retry = Post("/admin/messages/1", session, "action=retry&openid=oFarmer1&push_no=1&csrf=" + keys.Csrf(session));
  EXPECT_EQ(retry.status, 303);
  EXPECT_EQ(retry.Header("location"), "/admin/messages/1?done=message.retry_requested");
  auto again = Post("/admin/messages/1", session, "action=retry&openid=oFarmer1&push_no=1&csrf=" + keys.Csrf(session));
  // A retry still pending blocks a second one for the same record and push.
  EXPECT_EQ(again.Header("location"), "/admin/messages/1?done=message.retry_refused") << "one pending retry at a time";
  auto sent = Post("/admin/messages/1", session, "action=retry&openid=oFarmer2&push_no=1&csrf=" + keys.Csrf(session));
  EXPECT_EQ(sent.Header("location"), "/admin/messages/1?done=message.retry_refused") << "a sent record has no retry";

  // A message a run is sending now is not cancelled under it.
  db_->Admin().Query("update message set claimed_by='run-1', claim_expires_at=now(3) + interval 60 second");
  auto busy = Post("/admin/messages/1", session, "action=cancel&csrf=" + keys.Csrf(session));
  EXPECT_EQ(busy.Header("location"), "/admin/messages/1?done=message.cancel_refused");
  EXPECT_EQ(db_->Admin().Scalar("select status from message where id=1"), "0");
  // Clears the claim so the next cancel can go through.
  db_->Admin().Query("update message set claimed_by=null, claim_expires_at=null");

  auto cancel = Post("/admin/messages/1", session, "action=cancel&csrf=" + keys.Csrf(session));
  EXPECT_EQ(cancel.Header("location"), "/admin/messages/1?done=message.cancelled");
  // The pending retry recorded earlier is marked cancelled, then the cancel itself is recorded.
  EXPECT_EQ(db_->Admin().Scalar("select status from message where id=1"), "1");
  // The pending retry ends with its message.
  EXPECT_EQ(db_->Admin().Scalar("select group_concat(concat(action,':',state) order by id) from operator_action"),
            "retry:cancelled,cancel:done");
  // Accept-Language picks the English wording that the text checks below expect.
  auto page = Get("/admin/messages/1", session, {"Accept-Language: en"});
  EXPECT_NE(page.body.find("cancelled"), std::string::npos);
  EXPECT_NE(page.body.find("retry of oFarmer1 (push 1)"), std::string::npos) << page.body;

  auto logout = Post("/admin/logout", session, "csrf=" + keys.Csrf(session));
  EXPECT_EQ(logout.status, 303);
  // Max-Age=0 tells the browser to drop the cookie.
  EXPECT_NE(logout.Header("set-cookie").find("Max-Age=0"), std::string::npos);
}

// Signing out ends the session on every instance that shares the token
// and the database: the cookie and its CSRF token are worth nothing after.
TEST_F(AdminPages, SignOutEndsTheSessionOnEveryInstance) {
  Start();
  AddFailedMessage();
  ServiceUnderTest::Options options;
  options.extra_tables = std::string("\n[admin]\ntoken = \"") + kAdminToken + "\"\n";
  // A second instance with the same token and database but without the API table.
  ServiceUnderTest other(*db_, sim_, options);
  std::string session = Session();
  std::string csrf = SessionKeys(kAdminToken).Csrf(session);
  auto on_other = HttpRequest("GET", other.Base() + "/admin/api/runs", "", {"Cookie: wxnotice_admin=" + session});
  // The cookie from the first instance works on the second.
  EXPECT_EQ(on_other.status, 200) << "one session for every instance";

  auto logout = Post("/admin/logout", session, "csrf=" + csrf);
  EXPECT_EQ(logout.status, 303);
  // The ended session is recorded in the shared database, which is how the other instance learns
  // of it.
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from admin_session_ended"), "1");
  for (const std::string& base : {service_->Base(), other.Base()}) {
    auto api = HttpRequest("GET", base + "/admin/api/runs", "", {"Cookie: wxnotice_admin=" + session});
    EXPECT_EQ(api.status, 401) << base;
    auto page = HttpRequest("GET", base + "/admin/", "", {"Cookie: wxnotice_admin=" + session});
    EXPECT_EQ(page.status, 303) << base;
    auto retry = HttpRequest("POST", base + "/admin/messages/1", "action=retry&openid=oFarmer1&push_no=1&csrf=" + csrf,
                             {kForm, "Cookie: wxnotice_admin=" + session});
    // The CSRF token of an ended session is refused too, and no action is recorded.
    EXPECT_EQ(retry.status, 403) << base;
  }
  EXPECT_EQ(db_->Admin().Scalar("select count(*) from operator_action"), "0");
  // A new sign-in is a new session.
  EXPECT_EQ(Get("/admin/api/runs", Session()).status, 200);
}

// Secrets in a URL land in access logs: the token and the CSRF token count
// only in the body of the POST.
TEST_F(AdminPages, TokensInTheQueryStringAreNotLookedAt) {
  Start();
  AddFailedMessage();
  db_->Admin().Query("update message set status=0");
  // The right token in the query string and an empty body: refused with no cookie.
  auto login = HttpRequest("POST", Url(std::string("/admin/login?token=") + kAdminToken), "", {kForm});
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.Header("set-cookie"), "");
  std::string session = Session();
  std::string csrf = SessionKeys(kAdminToken).Csrf(session);
  // The right CSRF token in the query string does not count, so the cancel is refused.
  auto cancel = HttpRequest("POST", Url("/admin/messages/1?csrf=" + csrf), "action=cancel",
                            {kForm, "Cookie: wxnotice_admin=" + session});
  EXPECT_EQ(cancel.status, 403);
  EXPECT_EQ(db_->Admin().Scalar("select status from message where id=1"), "0");
  auto multipart = HttpRequest("POST", Url("/admin/login"),
                               std::string("--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n") +
                                   kAdminToken + "\r\n--b--\r\n",
                               {"Content-Type: multipart/form-data; boundary=b"});
  // The token in a multipart body is read like one in a url-encoded body.
  EXPECT_EQ(multipart.status, 303) << "a body in either form encoding";
}

// No other origin may read the operators' endpoints, on a shared listener
// too; the notice API keeps its cross-origin headers.
TEST_F(AdminPages, NoCrossOriginHeadersUnderAdmin) {
  Start();
  std::string session = Session();
  // The Origin header asks for cross-origin access, and no access-control header may come back.
  auto api = Get("/admin/api/runs", session, {"Origin: https://evil.example"});
  EXPECT_EQ(api.status, 200);
  auto login = HttpRequest("GET", Url("/admin/login"), "", {"Origin: https://evil.example"});
  for (const auto& r : {api, login}) {
    for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
  }
  // The notice API, on the same listener, still allows any origin.
  auto notice = HttpRequest("GET", Url("/notice/msgtype"), "", {"Origin: https://x.example", "Authorization: Bearer " + std::string(kApiToken)});
  EXPECT_EQ(notice.Header("access-control-allow-origin"), "*");
}

// A token that could be guessed from a captured cookie is refused.
TEST_F(AdminPages, ShortAdminTokenStopsStartUp) {
  TempDir dir;
  // A token of 21 characters, one short of the minimum.
  dir.Write("conf.toml", "listen = \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n[db]\ndsn = \"" +
                             db_->Dsn("parseTime=true") + "\"\n[admin]\ntoken = \"" + std::string(21, 'k') + "\"\n");
  Process p(BuiltProgram("apiserver"), {"-conf", "conf.toml"}, {.cwd = dir.Path(), .env = {}});
  // Exit status 2 with a one-line message naming the file and the key.
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_EQ(p.Stderr(),
            "conf.toml: admin.token: shorter than 22 characters; use a long random text, for example openssl "
            "rand -base64 24\n");
  // The rejected token itself is never written out.
  EXPECT_EQ(p.Stderr().find("kkkk"), std::string::npos);
}

// Sign-ins are counted by address; an IPv6 client holds a whole /64, so
// that is what counts.
TEST(LoginLimiterKey, IPv6CountsByItsSlash64) {
  using apiserver::admin::LoginLimiter;
  // An IPv4-mapped address counts as its IPv4 form; ::1 falls in ::/64; an empty address stays
  // empty.
  struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginLimiter::KeyOf(c.address), c.key) << c.address;
}

TEST_F(AdminPages, WrongTokensAreAnsweredSlowlyAfterFiveAMinute) {
  Start();
  // Returns the status and the time the sign-in took.
  auto timed = [&](const std::string& token) {
    auto start = steady_clock::now();
    auto r = SignIn(token);
    return std::pair{r.status, steady_clock::now() - start};
  };
  for (int i = 0; i < 5; ++i) {
    auto [status, took] = timed("guess-" + std::to_string(i));
    EXPECT_EQ(status, 401);
    // The first five wrong tokens within a minute are answered at normal speed.
    EXPECT_LT(took, 1500ms) << "try " << i + 1;
  }
  auto [status, took] = timed("guess-6");
  EXPECT_EQ(status, 401);
  EXPECT_GE(took, 2s) << "the sixth wrong token within a minute";
  // Once the limit is passed, the right token is slowed too, so the delay does not reveal it.
  auto [right, right_took] = timed(kAdminToken);
  EXPECT_EQ(right, 303);
  EXPECT_GE(right_took, 2s) << "guessing right is no faster than guessing wrong";

  // Guesses sent side by side gain nothing: one is taken (slowly), the
  // rest are refused at once without a look at their token.
  std::vector<std::pair<long, std::chrono::steady_clock::duration>> side_by_side(4);
  std::vector<std::thread> guessers;
  for (size_t i = 0; i < side_by_side.size(); ++i) {
    // Four sign-ins with the right token, all at once, from the already limited address.
    guessers.emplace_back([&, i] { side_by_side[i] = timed(kAdminToken); });
  }
  for (auto& guesser : guessers) guesser.join();
  int taken = 0;
  for (const auto& [guess_status, guess_took] : side_by_side) {
    // Refused with 429 at once, without a look at the token.
    if (guess_status == 429) {
      EXPECT_LT(guess_took, 1500ms);
      continue;
    }
    ++taken;
    EXPECT_EQ(guess_status, 303);
    EXPECT_GE(guess_took, 2s);
  }
  // Exactly one of the four is taken, and it is slowed.
  EXPECT_EQ(taken, 1);
}

TEST_F(AdminPages, NoSecretAndNoUnescapedTextOnAnyPage) {
  Start();
  const std::string hostile = "<img src=x onerror=alert(1)>";
  // Markup goes into both the type's sys_name and the content's value.
  AddFailedMessage("farm\"><script>alert(1)</script>", hostile);
  std::string session = Session();
  const auto& wx = sim_.Settings();
  // The simulator's secret and AES key are included, so nothing copied from the configuration may
  // show on a page.
  std::vector<std::string> secrets = {kAdminToken, kApiToken, wx.secret, wx.encoding_aes_key};
  std::vector<std::string> pages = kPages;
  pages.insert(pages.end(), kApi.begin(), kApi.end());
  for (const char* lang : {"en", "zh-CN"}) {
    for (const auto& path : pages) {
      auto r = Get(path, session, {std::string("Accept-Language: ") + lang});
      ASSERT_EQ(r.status, 200) << path;
      for (const auto& secret : secrets) EXPECT_EQ(r.body.find(secret), std::string::npos) << path;
      // JSON answers carry the raw text, so the markup checks apply only to HTML.
      if (path.starts_with("/admin/api/")) continue;
      EXPECT_EQ(r.body.find("<script>"), std::string::npos) << path;
      EXPECT_EQ(r.body.find("<img"), std::string::npos) << path;
    }
  }
  auto message = Get("/admin/messages/1", session, {"Accept-Language: en"});
  // The escaped text is present, so the markup is shown and not dropped.
  EXPECT_NE(message.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // Errcode 43004 in English words.
  EXPECT_NE(message.body.find("the user does not follow the account"), std::string::npos);
  EXPECT_NE(message.body.find("<html lang=\"en\">"), std::string::npos);
  // No Accept-Language header: the page uses the zh-CN default, as the lang attribute checked
  // below shows.
  auto chinese = Get("/admin/messages/1", session);
  EXPECT_NE(chinese.body.find("用户未关注公众号"), std::string::npos);
  EXPECT_NE(chinese.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  // The sign-in form, which needs no session, shows no secret either.
  auto login = HttpRequest("GET", Url("/admin/login"));
  for (const auto& secret : secrets) EXPECT_EQ(login.body.find(secret), std::string::npos);
}

// The ids of a JSON list's rows, in order.
std::vector<int64_t> Ids(const nlohmann::json& rows) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) ids.push_back(row["id"].get<int64_t>());
  return ids;
}

// The target of a Link header's relation rel; empty when there is none.
std::string LinkOf(const HttpResponse& r, const std::string& rel) {
  std::string header = r.Header("link");
  // Example: for `</admin/api/runs?before=6>; rel="next"` the nearest '<' before the relation
  // gives "/admin/api/runs?before=6".
  size_t at = header.find("; rel=\"" + rel + "\"");
  if (at == std::string::npos) return "";
  size_t open = header.rfind('<', at);
  return header.substr(open + 1, header.find('>', open) - open - 1);
}

// A stored content nested far deeper than any the service writes is shown
// as its text on the page and in the JSON answer: the pages never follow
// it down by recursion (20,000 levels overflowed a thread's stack).
TEST_F(AdminPages, DeeplyNestedStoredContentIsShownAsText) {
  Start();
  // Valid JSON nested 20,000 levels deep.
  std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  // Written directly into the database, since no post through the API produces such content.
  db_->Admin().Query("insert into message (sys_name,pasture_id,service_id,msg_content,target) values "
                     "('farm',12,5,'" + deep + "','[\"oFarmer1\"]')");
  std::string session = Session();
  auto api = Get("/admin/api/messages/1", session);
  ASSERT_EQ(api.status, 200) << api.body.substr(0, 200);
  auto doc = nlohmann::json::parse(api.body);
  // The JSON answer returns the stored text unchanged.
  EXPECT_EQ(doc["content"], deep);
  EXPECT_EQ(doc["recipients"], nlohmann::json::array({"oFarmer1"}));
  auto page = Get("/admin/messages/1", session, {"Accept-Language: en"});
  ASSERT_EQ(page.status, 200);
  // The page reports the 512-level limit instead of showing the content.
  EXPECT_NE(page.body.find("The content does not read: json: nested deeper than 512 levels"), std::string::npos);
  EXPECT_NE(page.body.find("oFarmer1"), std::string::npos);
  auto list = Get("/admin/api/messages?recipient=oFarmer1", session);
  ASSERT_EQ(list.status, 200);
  // The search by recipient still finds it, since the recipients are stored apart from the
  // content.
  EXPECT_EQ(Ids(nlohmann::json::parse(list.body)), std::vector<int64_t>{1});
}

// Inclusive at both ends: Descending(450, 251) gives 200 ids.
std::vector<int64_t> Descending(int64_t from, int64_t to) {
  std::vector<int64_t> ids;
  for (int64_t id = from; id >= to; --id) ids.push_back(id);
  return ids;
}

// Every list goes on past its first 200 rows by keyset links, newest first,
// with the other search fields kept; pages, JSON (Link header) alike.
TEST_F(AdminPages, ListsPageByKeysNewestFirst) {
  Start();
  auto& admin = db_->Admin();
  // 450 messages of oPaged (ids 1-450), then 10 of someone else.
  admin.Query("insert into message (sys_name,pasture_id,service_id,msg_content,target) select 'farm',12,5,'{}',"
              "'[\"oPaged\",\"oOther\"]' from seq_1_to_450;"
              "insert into message (sys_name,pasture_id,service_id,msg_content,target) select 'farm',12,5,'{}',"
              "'[\"oSomeoneElse\"]' from seq_1_to_10");
  std::string session = Session();
  struct Step {
    std::string follow;  // "next" or "prev" of the page before; "" the first
    std::vector<int64_t> ids;
    // older means a "next" link to older rows, newer a "prev" link to newer ones.
    bool older, newer;
  } steps[] = {
      {"", Descending(450, 251), true, false},
      {"next", Descending(250, 51), true, true},
      {"next", Descending(50, 1), false, true},
      {"prev", Descending(250, 51), true, true},
      {"prev", Descending(450, 251), true, false},
  };
  // sys_name is the other search field that every link must keep.
  std::string path = "/admin/api/messages?recipient=oPaged&sys_name=farm";
  HttpResponse page;
  for (const auto& step : steps) {
    // Each later step follows a link of the page before it.
    if (!step.follow.empty()) path = LinkOf(page, step.follow);
    ASSERT_FALSE(path.empty()) << step.follow;
    page = Get(path, session);
    ASSERT_EQ(page.status, 200) << path << page.body;
    EXPECT_EQ(Ids(nlohmann::json::parse(page.body)), step.ids) << path;
    EXPECT_EQ(!LinkOf(page, "next").empty(), step.older) << path << ": " << page.Header("link");
    EXPECT_EQ(!LinkOf(page, "prev").empty(), step.newer) << path << ": " << page.Header("link");
    // The search fields come first in the link, with the key parameter after them.
    EXPECT_NE(LinkOf(page, step.older ? "next" : "prev").find("recipient=oPaged&sys_name=farm&"), std::string::npos)
        << page.Header("link");
  }
  // The page shows the same links.
  auto html = Get("/admin/messages?recipient=oPaged&before=251", session, {"Accept-Language: en"});
  // Inside an HTML attribute the '&' is escaped as "&amp;".
  EXPECT_NE(html.body.find("href=\"/admin/messages?recipient=oPaged&amp;before=51\">Older"), std::string::npos)
      << html.body;
  EXPECT_NE(html.body.find("href=\"/admin/messages?recipient=oPaged&amp;after=250\">"), std::string::npos);
  // Non-numeric, negative and zero keys are all refused with 400.
  for (const char* bad : {"before=abc", "after=-3", "before=0"}) {
    EXPECT_EQ(Get(std::string("/admin/api/messages?") + bad, session).status, 400) << bad;
    EXPECT_EQ(Get(std::string("/admin/runs?") + bad, session).status, 400) << bad;
  }

  // Runs: 205 recorded; pages of 200 and 5, the latest recorded first.
  admin.Query("insert into job_run (instance,started_at,ended_at) select concat('i-',seq), now(3) - interval seq minute,"
              " now(3) - interval seq minute from seq_1_to_205");
  // Runs are ordered by id, not by start: i-205 has the earliest start, yet it comes first.
  auto runs = Get("/admin/api/runs", session);
  EXPECT_EQ(nlohmann::json::parse(runs.body).size(), 200u);
  // The 200 rows run from id 205 to 6, so the older page starts before 6.
  EXPECT_EQ(LinkOf(runs, "next"), "/admin/api/runs?before=6");
  auto older_runs = Get(LinkOf(runs, "next"), session);
  auto last = nlohmann::json::parse(older_runs.body);
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last[0]["instance"], "i-5");
  EXPECT_EQ(last[4]["instance"], "i-1");
  EXPECT_EQ(LinkOf(older_runs, "next"), "");

  // A message's delivery records: the latest written first, 200 a page.
  admin.Query("insert into delivery (message_id,openid,push_no,state,attempts,first_attempt_at,last_attempt_at)"
              " select 1, concat('oR', seq), 1, 'sent', 1, now(3), now(3) from seq_1_to_230");
  auto message = Get("/admin/api/messages/1", session);
  auto deliveries = nlohmann::json::parse(message.body)["deliveries"];
  ASSERT_EQ(deliveries.size(), 200u);
  // No other delivery exists here, so oR230 has id 230; the first page holds ids 230 to 31.
  EXPECT_EQ(deliveries[0]["openid"], "oR230");
  EXPECT_EQ(LinkOf(message, "next"), "/admin/api/messages/1?deliveries_before=31");
  auto rest = nlohmann::json::parse(Get(LinkOf(message, "next"), session).body)["deliveries"];
  ASSERT_EQ(rest.size(), 30u);
  EXPECT_EQ(rest[29]["openid"], "oR1");
  auto message_page = Get("/admin/messages/1?deliveries_before=31", session, {"Accept-Language: en"});
  // The link back to newer records starts after 30, the newest id on this page.
  EXPECT_NE(message_page.body.find("href=\"/admin/messages/1?deliveries_after=30\">"), std::string::npos);
}

// The recipient index is filled in the statement that stores a message,
// whichever way it is posted, and the search by recipient reads it.
TEST_F(AdminPages, RecipientIndexFilledByEveryPost) {
  Start();
  auto& admin = db_->Admin();
  // Delayed by a year: nothing is sent meanwhile.
  admin.Query("insert into message_type (sys_name,pasture_id,service_id,remind_type,cycle_type,delay_time,template_id)"
              " values ('farm',12,5,2,1,525600,'TPL-1')");
  // 200 characters, longer than the index's 128-character prefix.
  const std::string long_openid(200, 'o');
  struct {
    const char* how;
    std::string target;
    std::vector<std::string> headers;
  } posts[] = {
      {"a plain post", R"(["oIndexA","oIndexB","oIndexA"])", {}},
      {"a keyed post", R"(["oIndexB"])", {"Idempotency-Key: index-1"}},
      {"a long recipient", "[\"" + long_openid + "\"]", {}},
      {"no recipients", "null", {}},
  };
  // Posts produce messages 1 to 4; the repeated oIndexA is indexed once, and the null target adds
  // no row.
  for (const auto& p : posts) {
    std::vector<std::string> headers = p.headers;
    headers.push_back("Content-Type: application/json");
    headers.push_back(std::string("Authorization: Bearer ") + kApiToken);
    auto r = HttpRequest("POST", Url("/notice/message"),
                         R"({"sys_name":"farm","pasture_id":12,"service_id":5,"keys":[],"content":[],"target":)" +
                             p.target + "}",
                         headers);
    ASSERT_EQ(r.status, 200) << p.how << ": " << r.body;
  }
  // Message 4 is absent because it has no recipients.
  EXPECT_EQ(admin.Scalar("select group_concat(concat(left(openid,8),':',message_id) order by message_id, openid)"
                         " from message_recipient"),
            "oIndexA:1,oIndexB:1,oIndexB:2,oooooooo:3");
  std::string session = Session();
  struct {
    std::string recipient;
    std::vector<int64_t> ids;
  } searches[] = {
      {"oIndexB", {2, 1}},
      {"oIndexA", {1}},
      {"oIndex", {}},                        // a prefix is not a recipient
      {long_openid, {3}},                    // found beyond the index's 128 characters
      {long_openid.substr(0, 128), {}},      // the index's part alone is not the recipient
  };
  for (const auto& search : searches) {
    auto r = Get("/admin/api/messages?recipient=" + search.recipient, session);
    ASSERT_EQ(r.status, 200) << r.body;
    // Only the first 20 characters are printed, so the long openid does not flood the failure
    // message.
    EXPECT_EQ(Ids(nlohmann::json::parse(r.body)), search.ids) << search.recipient.substr(0, 20);
  }
}

// At most one pending retry per recipient and push: a unique key refuses a
// second, however the rows arrive; one that ended frees the place.
TEST_F(AdminPages, OnePendingRetryPerRecipientAndPushByUniqueKey) {
  Start();
  AddFailedMessage();
  auto& admin = db_->Admin();
  const std::string insert = "insert into operator_action (message_id,action,openid,push_no,state,requested_at)"
                             " values (1,'retry','oFarmer1',1,'pending',now(3))";
  // The pending retry goes in once; the same insert a second time breaks the unique key.
  admin.Query(insert);
  EXPECT_THROW(admin.Query(insert), std::runtime_error) << "a second pending retry of the record";
  admin.Query("update operator_action set state='failed'");
  // Once the first row has failed, another pending row fits.
  admin.Query(insert);
  // Clears the rows so the concurrent requests below start with none.
  admin.Query("truncate table operator_action");

  // Requests side by side: one retry is recorded, the rest are refused.
  std::string session = Session();
  SessionKeys keys(kAdminToken);
  std::vector<std::string> locations(6);
  std::vector<std::thread> clickers;
  for (size_t i = 0; i < locations.size(); ++i) {
    // Six posts of the same retry at once, all with a valid CSRF token.
    clickers.emplace_back([&, i] {
      locations[i] = Post("/admin/messages/1", session,
                          "action=retry&openid=oFarmer1&push_no=1&csrf=" + keys.Csrf(session))
                         .Header("location");
    });
  }
  for (auto& clicker : clickers) clicker.join();
  EXPECT_EQ(admin.Scalar("select count(*) from operator_action where state='pending'"), "1");
  EXPECT_EQ(std::count(locations.begin(), locations.end(), "/admin/messages/1?done=message.retry_requested"), 1);
  EXPECT_EQ(std::count(locations.begin(), locations.end(), "/admin/messages/1?done=message.retry_refused"), 5);
}

// Every time on the pages names the database's zone; the next firing comes
// from the scheduler's clock, shown in that zone.
TEST_F(AdminPages, TimesNameTheirZoneAndTheNextFiringIsTheSchedulers) {
  // The database session's zone is set to +08:00; %2B is the URL encoding of '+'.
  Start(std::string("\n[admin]\ntoken = \"") + kAdminToken + "\"\n", "parseTime=true&time_zone='%2B08:00'");
  AddFailedMessage();
  db_->Admin().Query("insert into job_run (instance,started_at,ended_at) values ('i-1',now(3),now(3))");
  std::string session = Session();
  for (const auto& path : {"/admin/", "/admin/messages?recipient=oFarmer1", "/admin/messages/1", "/admin/runs"}) {
    auto r = Get(path, session);
    EXPECT_NE(r.body.find(" UTC+08:00<"), std::string::npos) << path << r.body;
  }
  // The next second 30 of this machine's clock, at +08:00; either side of
  // a firing that passes while the request is answered.
  auto next_at = [](std::time_t t) {
    // Shifts to +08:00 so gmtime shows that zone's clock.
    t += 8 * 3600;
    // Adds the seconds up to the next :30, strictly later: t%60 of 10 adds 20, 30 adds 60 and 50
    // adds 40.
    t += (90 - t % 60) % 60 == 0 ? 60 : (90 - t % 60) % 60;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return std::string(text);
  };
  // The answer is accepted for the clock read on either side of the request, in case a firing
  // passes in between.
  std::time_t before = std::time(nullptr);
  auto overview = nlohmann::json::parse(Get("/admin/api/overview", session).body);
  std::time_t after = std::time(nullptr);
  std::string next = overview["next_firing"];
  EXPECT_TRUE(next == next_at(before) || next == next_at(after)) << next << " " << next_at(before);
  auto page = Get("/admin/", session);
  EXPECT_NE(page.body.find(":30 UTC+08:00<"), std::string::npos);
}

TEST_F(AdminPages, OnTheAdminListenerWhenItIsSet) {
  int admin_port = FreePort();
  Start("\n[admin]\nlisten = \"127.0.0.1:" + std::to_string(admin_port) + "\"\ntoken = \"" + kAdminToken + "\"\n");
  // Waits until the second listener accepts connections.
  ASSERT_TRUE(WaitForPort(admin_port));
  std::string admin = "http://127.0.0.1:" + std::to_string(admin_port);
  EXPECT_EQ(HttpRequest("GET", admin + "/admin/login").status, 200);
  // With an admin listener set, the main listener gives 404 for the operators' paths.
  EXPECT_EQ(HttpRequest("GET", Url("/admin/login")).status, 404) << "not on the main listener";
}

}  // namespace
}  // namespace wxnotice::tests
