// Bearer tokens of the notice API, against the real binary and MariaDB:
// refused requests, systems outside a token's list, the listing of a
// token's systems, and tokens kept out of the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

// Runs the apiserver binary against MariaDB with three bearer tokens and checks who it serves. The
// suite starts one service, and each test begins from four message types inserted in SetUp.
// Requests go through Call, which adds the JSON content type, and the database is checked through
// Scalar. Tests check that refusals carry fixed 401 or 403 bodies, and that a token acts and lists
// only for its sys_names under the column's collation. They also check that token values never
// appear in the output, and that start-up either warns when no tokens are set or exits with status
// 2 when two names collide.
constexpr char kFarmToken[] = "farm-token-1";
constexpr char kOpsToken[] = "ops-token.2";  // configured by its SHA-256 only
constexpr char kGuess[] = "guessed-token-3";
constexpr char kPigToken[] = "pig-token-4";

// The second entry grants farm and dairy by hash alone, and the cases below expect kOpsToken to
// get exactly those. The pig token is written as a literal rather than through kPigToken.
const std::string kTokens = std::string(R"(
[[api.tokens]]
token = ")") + kFarmToken + R"("
sys_names = ["farm"]

[[api.tokens]]
token_sha256 = "113a740c81d4facab3f99872c75c56403f769eb4a2308170e90e943b51c3ea7e"
sys_names = ["farm", "dairy"]

[[api.tokens]]
token = "pig-token-4"
sys_names = ["pig"]
)";

// Refusals are compared byte for byte against these bodies, including the member order and the
// null data.
const std::string kUnauthorized = R"({"success":false,"code":401,"message":"unauthorized","data":null})";
const std::string kForbidden = R"({"success":false,"code":403,"message":"forbidden","data":null})";

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }

class AccessTest : public ServiceSuite {
 protected:
  // The service starts once for the whole suite, so every test shares these token tables.
  static void SetUpTestSuite() {
    ServiceUnderTest::Options options;
    options.extra_tables = kTokens;
    StartSuite(options);
  }
  void SetUp() override {
    ServiceSuite::SetUp();
    // A skipped suite has no database, so nothing is inserted.
    if (IsSkipped()) return;
    // Rows get ids 1 to 4 in this order, and later checks rely on that order: farm F, dairy D, pig
    // P, then dairy D6 under service 6.
    db_->Admin().Query(
        "insert into message_type (service_id,sys_name,pasture_id,template_id) values "
        "(5,'farm',12,'F'),(5,'dairy',12,'D'),(5,'pig',12,'P'),(6,'dairy',12,'D6')");
  }

  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body,
                    std::vector<std::string> headers) {
    // The header is added after the caller's headers. The vector is taken by value, so the
    // caller's list stays unchanged.
    headers.push_back("Content-Type: application/json");
    return HttpRequest(method, service_->Base() + path, body, headers);
  }
  // A query with no value, such as group_concat over no rows, comes back as the text NULL.
  std::string Scalar(const std::string& sql) { return db_->Admin().Scalar(sql).value_or("NULL"); }
  // The template ids of a listing's types, sorted.
  static std::string Templates(const HttpResponse& r) {
    std::vector<std::string> ids;
    const std::string member = R"("template_id":")";
    // Each search resumes one character past the last match, so every template_id member in the
    // body is found.
    for (size_t at = r.body.find(member); at != std::string::npos; at = r.body.find(member, at + 1)) {
      size_t start = at + member.size();
      // The id runs from just after the opening quote up to the next quote.
      ids.push_back(r.body.substr(start, r.body.find('"', start) - start));
    }
    std::sort(ids.begin(), ids.end());
    std::string joined;
    // For example, ids D6, F, D sort and join to "D,D6,F", and no ids give an empty string.
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    return joined;
  }

};


const std::string kFarmMessage = R"({"service_id":5,"sys_name":"farm","pasture_id":12,"keys":[]})";

TEST_F(AccessTest, RequestsWithoutAKnownTokenAre401) {
  // These cover no header, unknown or extended tokens, other schemes, a missing scheme, an empty
  // token, trailing text, a comma, added quotes, and the token in another header.
  const std::vector<std::string> refused[] = {
      {},
      {Bearer(kGuess)},
      {Bearer(std::string(kFarmToken) + "x")},
      {"Authorization: Basic " + std::string(kFarmToken)},
      {"Authorization: " + std::string(kFarmToken)},
      {"Authorization: Bearer"},
      {Bearer(std::string(kFarmToken) + " extra")},
      {"Authorization: Bearer,farm-token-1"},
      {"Authorization: Bearer ops-token.2\"\""},
      {"X-Token: " + std::string(kFarmToken)},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/notice/message"}, {"GET", "/notice/msgtype"}, {"POST", "/notice/msgtype"}};
  for (const auto& headers : refused) {
    for (const auto& [method, path] : routes) {
      // A POST carries a valid farm message, so the refusal can come only from the header.
      std::string body = method == "POST" ? kFarmMessage : "";
      auto r = Call(method, path, body, headers);
      // This labels each failure with the route and the first header so the failing combination
      // can be found.
      std::string what = method + " " + path + " " + (headers.empty() ? "no header" : headers[0]);
      EXPECT_EQ(r.status, 401) << what;
      EXPECT_EQ(r.body, kUnauthorized) << what;
      EXPECT_EQ(r.Header("www-authenticate"), "Bearer") << what;
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8") << what;
    }
  }
  // Nothing was stored, and message_type still has only the four rows from SetUp, so the refused
  // POSTs to /notice/msgtype wrote nothing.
  EXPECT_EQ(Scalar("select count(*) from message"), "0");
  EXPECT_EQ(Scalar("select count(*) from message_type"), "4");
}

TEST_F(AccessTest, ATokenActsOnlyForItsSystems) {
  struct {
    std::string token;
    std::string method, path, body;
    long status;
  } cases[] = {
      {kFarmToken, "POST", "/notice/message", kFarmMessage, 200},
      {kFarmToken, "POST", "/notice/message", R"({"service_id":5,"sys_name":"dairy","pasture_id":12})", 403},
      {kFarmToken, "POST", "/notice/message", R"({"service_id":5,"pasture_id":12})", 403},
      {kFarmToken, "POST", "/notice/msgtype", R"({"service_id":7,"sys_name":"farm","template_id":"N"})", 200},
      {kFarmToken, "POST", "/notice/msgtype", R"({"service_id":7,"sys_name":"dairy","template_id":"N"})", 403},
      {kFarmToken, "GET", "/notice/msgtype?sys_name=dairy", "", 403},
      {kFarmToken, "GET", "/notice/msgtype?sys_name=farm", "", 200},
      {kOpsToken, "POST", "/notice/message", R"({"service_id":5,"sys_name":"dairy","pasture_id":12})", 200},
      {kOpsToken, "POST", "/notice/message", R"({"service_id":5,"sys_name":"pig","pasture_id":12})", 403},
      {kOpsToken, "GET", "/notice/msgtype?sys_name=pig", "", 403},
  };
  // A message with no sys_name is refused with 403 for a token limited to farm, not accepted as
  // unscoped.
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body, {Bearer(c.token)});
    std::string what = c.token + " " + c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(r.status, c.status) << what << r.body;
    // Only forbidden answers are compared to a fixed body, because successful bodies vary.
    if (c.status == 403) {
      EXPECT_EQ(r.body, kForbidden) << what;
    }
  }
  // Only two messages pass, the farm one from the farm token and the dairy one from the ops token,
  // stored in that order.
  EXPECT_EQ(Scalar("select group_concat(sys_name order by id) from message"), "farm,dairy");
  EXPECT_EQ(Scalar("select group_concat(template_id order by id) from message_type where service_id=7"), "N");
  // The scheme is read in any letter case, with any number of blanks.
  EXPECT_EQ(Call("POST", "/notice/message", kFarmMessage, {"Authorization: bEARER   farm-token-1"}).status, 200);
}

// A grant covers the rows the database finds for its systems, under the
// column's collation (letter case and trailing blanks ignored): another
// spelling of a granted system is that system, and no spelling of another
// system gets past the grant.
TEST_F(AccessTest, SystemsAreNamedAsTheDatabaseComparesThem) {
  struct {
    std::string token;
    std::string sys_name;
    long status;
  } cases[] = {
      {kFarmToken, "FARM", 200}, {kFarmToken, "farm ", 200}, {kFarmToken, "Farm", 200},
      {kPigToken, "FARM", 403},  {kPigToken, "farm ", 403},  {kPigToken, "Farm", 403},
      {kPigToken, "fArM  ", 403}, {kPigToken, "PIG ", 200},
  };
  // Each spelling goes to all three routes, and all three must give the same status.
  for (const auto& c : cases) {
    std::string what = c.token + " \"" + c.sys_name + "\"";
    auto type = Call("POST", "/notice/msgtype",
                     R"({"service_id":5,"pasture_id":12,"template_id":"X","sys_name":")" + c.sys_name + R"("})",
                     {Bearer(c.token)});
    EXPECT_EQ(type.status, c.status) << what << type.body;
    std::string query = c.sys_name;
    // Spaces become %20 so the trailing blanks reach the query string. The loop ends because "%20"
    // holds no space.
    for (size_t at; (at = query.find(' ')) != std::string::npos;) query.replace(at, 1, "%20");
    auto listed = Call("GET", "/notice/msgtype?sys_name=" + query, "", {Bearer(c.token)});
    EXPECT_EQ(listed.status, c.status) << what << listed.body;
    auto posted = Call("POST", "/notice/message",
                       R"({"service_id":5,"pasture_id":12,"keys":[],"sys_name":")" + c.sys_name + R"("})",
                       {Bearer(c.token)});
    EXPECT_EQ(posted.status, c.status) << what << posted.body;
  }
  // The farm token changed farm's type; the pig token reached only pig's.
  EXPECT_EQ(Scalar("select group_concat(template_id order by id) from message_type"), "X,D,X,D6");
  // Three farm spellings from the farm token and "PIG " from the pig token give four messages. In
  // the same way, rows 1 and 3 are set to X while dairy's D and D6 are left alone.
  EXPECT_EQ(Scalar("select count(*) from message"), "4");
}

TEST_F(AccessTest, ListingsHoldOnlyTheTokensSystems) {
  struct {
    std::string token;
    std::string query;
    std::string templates;
  } cases[] = {
      {kFarmToken, "", "F"},
      {kOpsToken, "", "D,D6,F"},
      {kOpsToken, "?service_id=5", "D,F"},
      {kOpsToken, "?sys_name=dairy", "D,D6"},
      {kOpsToken, "?service_id=6&sys_name=farm", ""},
  };
  // For example, the ops token with ?sys_name=dairy gets D and D6 across services 5 and 6. With
  // ?service_id=6&sys_name=farm it matches no row and gets an empty listing, still with status
  // 200.
  for (const auto& c : cases) {
    auto r = Call("GET", "/notice/msgtype" + c.query, "", {Bearer(c.token)});
    EXPECT_EQ(r.status, 200) << c.token << c.query;
    EXPECT_EQ(Templates(r), c.templates) << c.token << c.query << r.body;
  }
}

TEST_F(AccessTest, TokensNeverReachTheLog) {
  Call("POST", "/notice/message", kFarmMessage, {Bearer(kFarmToken)});
  Call("POST", "/notice/message", kFarmMessage, {Bearer(kOpsToken)});
  Call("GET", "/notice/msgtype?sys_name=pig", "", {Bearer(kOpsToken)});
  Call("POST", "/notice/message", kFarmMessage, {Bearer(kGuess)});
  // The guessed-token refusal is logged by the last call, and the output is read only once it
  // appears.
  ASSERT_TRUE(service_->Proc().WaitForOutput("refused: no known bearer token"));
  std::string out = service_->Proc().Stdout() + service_->Proc().Stderr();
  // The refusal names the system that was asked for but not the token that asked.
  EXPECT_NE(out.find("[INFO] access: GET /notice/msgtype refused: sys_name \"pig\" is not among the token's systems"),
            std::string::npos) << out;
  for (const char* secret : {kFarmToken, kOpsToken, kGuess}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  // With tokens configured, start-up logs no warning.
  EXPECT_EQ(out.find("[WARN]"), std::string::npos) << "tokens are configured";
}

// Without tokens the API answers anyone, whatever Authorization says, and
// start-up says so.
TEST(OpenAccess, WithoutTokensEveryoneIsServedAndStartUpWarns) {
  TestDatabase* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  // The table is emptied first, because other suites share this database.
  db->Truncate();
  db->Admin().Query("insert into message_type (service_id,sys_name,pasture_id,template_id) values (5,'farm',12,'F')");
  Simulator sim;
  ServiceUnderTest service(*db, sim);
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {Bearer(kGuess)}, {"Authorization: Basic x"}}) {
    // The loop element is const, so a copy takes the content type.
    auto h = headers;
    h.push_back("Content-Type: application/json");
    auto r = HttpRequest("POST", service.Base() + "/notice/message", kFarmMessage, h);
    EXPECT_EQ(r.status, 200) << r.body;
    // An open API never asks for credentials.
    EXPECT_EQ(r.Header("www-authenticate"), "");
  }
  EXPECT_NE(service.Proc().Stdout().find(
                "[WARN] notice API: no [[api.tokens]] configured: /notice/* is open to anyone who reaches the port"),
            std::string::npos)
      << service.Proc().Stdout();
}

// Tokens that name one system in two ways would split it in two: start-up
// refuses them with status 2, naming both.
TEST(AccessStartup, SystemsTheDatabaseTakesForOneButWrittenApartAreRefused) {
  TestDatabase* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  struct {
    std::string tokens;
    std::string error;
  } cases[] = {
      {"[[api.tokens]]\ntoken = \"a-1\"\nsys_names = [\"farm\"]\n"
       "[[api.tokens]]\ntoken = \"b-2\"\nsys_names = [\"dairy\", \"FARM\"]\n",
       "conf.toml: api.tokens[1].sys_names[1] \"FARM\" and api.tokens[0].sys_names[0] \"farm\" are one "
       "system to the database (collation utf8mb4_general_ci): write them the same way\n"},
      {"[[api.tokens]]\ntoken = \"a-1\"\nsys_names = [\"farm\", \"farm \"]\n",
       "conf.toml: api.tokens[0].sys_names[1] \"farm \" and api.tokens[0].sys_names[0] \"farm\" are one "
       "system to the database (collation utf8mb4_general_ci): write them the same way\n"},
  };
  // Each case gets its own directory and a free port, and the config is written with a relative
  // name resolved from the working directory.
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("conf.toml", "listen = \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n[db]\ndsn = \"" +
                               db->Dsn() + "\"\n" + c.tokens);
    Process p(BuiltProgram("apiserver"), {"-conf", "conf.toml"}, {.cwd = dir.Path(), .env = {}});
    EXPECT_EQ(p.Wait(), 2) << c.tokens;
    // The later name is reported first and the earlier one second, each with its config path.
    EXPECT_EQ(p.Stderr(), c.error);
  }
}

}  // namespace
}  // namespace wxnotice::tests
