// The service's /metrics as a real Prometheus server scrapes it and as
// promtool's linter reads it: the counts must be those of the traffic sent.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cmd/apiserver/prometheus_server.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

const std::vector<std::string> kJsonContent = {"Content-Type: application/json"};
constexpr char kPromType[] =
    R"({"service_id":1,"sys_name":"farm","pasture_id":12,"remind_type":1,"template_id":"T"})";
constexpr char kSendPath[] = "/cgi-bin/message/template/send";

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(WXNOTICE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The metric families an alert rule or a dashboard query names, without the
// _bucket, _sum and _count of histograms.
std::set<std::string> FamiliesNamedIn(const std::string& text) {
  static const std::regex kName(R"(\bwxnotice_[a-z_]+)");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it) {
    names.insert(std::regex_replace(it->str(), std::regex("_(bucket|sum|count)$"), ""));
  }
  return names;
}

// "127.0.0.1:<port>" of a base address "http://127.0.0.1:<port>".
std::string HostPort(const std::string& base) { return base.substr(base.find("//") + 2); }

// Runs promtool with args and text on its standard input.
struct PromtoolRun {
  std::optional<int> status;
  std::string out, err;
};
PromtoolRun Promtool(const std::vector<std::string>& args, const std::string& input) {
  std::string promtool = FindOnPath("promtool");
  EXPECT_FALSE(promtool.empty()) << "promtool is not on PATH (Debian package prometheus)";
  if (promtool.empty()) return {};
  TempDir dir;
  auto in = dir.Write("stdin", input);
  // Process gives its child /dev/null as input; the shell redirects it.
  std::vector<std::string> sh_args{"-c", "exec \"$0\" \"$@\" < \"" + in.string() + "\"", promtool};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  Process p("/bin/sh", sh_args);
  auto status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

TEST(Prometheus, ScrapesTheCountsOfTheTrafficSent) {
  auto* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  db->Truncate();
  ASSERT_FALSE(FindOnPath("prometheus").empty()) << "prometheus is not on PATH (Debian package prometheus)";
  Simulator sim;
  ServiceUnderTest::Options options;
  options.extra_tables = "[job]\nperiod = 5\n";
  ServiceUnderTest service(*db, sim, options);
  const std::string base = service.Base();

  for (int i = 0; i < 3; ++i) {
    auto r = HttpRequest("GET", base + "/healthz");
    ASSERT_EQ(r.body, "ok");
  }
  for (std::string method : {"insert", "update"}) {
    auto r = HttpRequest("POST", base + "/notice/msgtype", kPromType, kJsonContent);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"method\":\"" + method + "\""), std::string::npos) << r.body;
  }
  // An immediate message, sent by the next firing.
  auto posted = HttpRequest("POST", base + "/notice/message",
                            R"({"service_id":1,"sys_name":"farm","pasture_id":12,"target":["oUser1"]})", kJsonContent);
  ASSERT_EQ(posted.body, R"({"success":true,"code":200,"message":"ok","data":{"id":1}})");
  auto no_type = HttpRequest("POST", base + "/notice/message", R"({"sys_name":"nowhere"})", kJsonContent);
  ASSERT_EQ(no_type.status, 400);
  ASSERT_EQ(HttpRequest("GET", base + "/nowhere").status, 404);

  PrometheusServer prometheus(HostPort(base));
  const std::string v = "\"" WXNOTICE_VERSION "\"";
  struct {
    std::string promql;
    double want;
  } counts[] = {
      {R"(up{job="wxnotice"})", 1},
      {"wxnotice_build_info{version=" + v + "}", 1},
      {R"(wxnotice_http_requests_total{route="/healthz",method="GET",status="200"})", 3},
      {R"(wxnotice_http_requests_total{route="/notice/msgtype",method="POST",status="200"})", 2},
      {R"(wxnotice_http_requests_total{route="/notice/message",method="POST",status="200"})", 1},
      {R"(wxnotice_http_requests_total{route="/notice/message",method="POST",status="400"})", 1},
      {R"(wxnotice_http_requests_total{route="unmatched",method="GET",status="404"})", 1},
      {R"(wxnotice_http_request_duration_seconds_count{route="/healthz",method="GET"})", 3},
  };
  for (const auto& c : counts) {
    auto seen = prometheus.WaitFor(c.promql, [&](double x) { return x == c.want; }, std::chrono::seconds(20));
    EXPECT_EQ(seen, c.want) << c.promql << "\n" << prometheus.Query(c.promql).dump();
  }

  // The next firing sends the message; the run is counted when it has gone
  // through its due messages.
  auto sent = prometheus.WaitFor(
      std::string(R"(wxnotice_platform_requests_total{endpoint=")") + kSendPath + R"(",result="ok"})",
      [](double x) { return x >= 1; }, std::chrono::seconds(30));
  ASSERT_EQ(sent, 1) << service.Proc().Stdout();
  auto runs = prometheus.WaitFor(R"(wxnotice_job_runs_total{outcome="sent"})",
                                 [](double x) { return x >= 1; }, std::chrono::seconds(10));
  EXPECT_GE(runs.value_or(0), 1);
  EXPECT_EQ(prometheus.Value(R"(wxnotice_job_runs_total{outcome="failed"})"), 0);
  EXPECT_EQ(prometheus.Value(R"(wxnotice_platform_token_fetches_total{result="ok"})"), 1);
  EXPECT_EQ(sim.Count(kSendPath), 1u);

  // Every family the alert rules and the dashboard name is exported now
  // that a run has sent (labelled families show once they have a series):
  // a renamed metric would leave an alert or a panel silently empty.
  auto metrics = HttpRequest("GET", base + "/metrics").body;
  for (const char* file : {"deploy/alerts.yml", "deploy/grafana-dashboard.json"}) {
    auto names = FamiliesNamedIn(ReadSource(file));
    EXPECT_GT(names.size(), 5u) << file;
    for (const auto& name : names) {
      EXPECT_NE(metrics.find("# TYPE " + name + " "), std::string::npos)
          << file << " names " << name << ", which the service does not export";
    }
  }
}

TEST(Promtool, AcceptsTheExpositionAfterTraffic) {
  auto* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  db->Truncate();
  Simulator sim;
  ServiceUnderTest service(*db, sim);
  const std::string base = service.Base();
  // Traffic that gives every labelled family series: routes, statuses and
  // the platform (a QR code: a token fetch and an API request).
  ASSERT_EQ(HttpRequest("GET", base + "/healthz").status, 200);
  ASSERT_EQ(HttpRequest("POST", base + "/notice/msgtype", kPromType, kJsonContent).status, 200);
  ASSERT_EQ(HttpRequest("GET", base + "/nowhere").status, 404);
  auto code = HttpRequest("GET", base + "/wx/code?scene_str=farm.12");
  ASSERT_EQ(code.status, 200) << code.body;

  auto metrics = HttpRequest("GET", base + "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  struct {
    const char* name;
    const char* type;
  } families[] = {
      {"wxnotice_build_info", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"wxnotice_http_requests_total", "counter"},
      {"wxnotice_http_request_duration_seconds", "histogram"},
      {"wxnotice_db_pool_connections", "gauge"},
      {"wxnotice_db_pool_waiting", "gauge"},
      {"wxnotice_db_pool_wait_seconds", "histogram"},
      {"wxnotice_job_runs_total", "counter"},
      {"wxnotice_job_run_duration_seconds", "histogram"},
      {"wxnotice_job_due_messages", "histogram"},
      {"wxnotice_platform_requests_total", "counter"},
      {"wxnotice_platform_request_duration_seconds", "histogram"},
      {"wxnotice_platform_token_fetches_total", "counter"},
      {"wxnotice_idempotency_cleanup_caught_up_timestamp_seconds", "gauge"},
  };
  for (const auto& f : families) {
    std::string type_line = std::string("# TYPE ") + f.name + " " + f.type + "\n";
    EXPECT_NE(metrics.body.find(type_line), std::string::npos) << type_line;
  }

  auto lint = Promtool({"check", "metrics"}, metrics.body);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "") << metrics.body;
}

// The scrape configuration shipped under deploy/ loads.
TEST(Promtool, AcceptsTheSampleScrapeConfiguration) {
  auto check = Promtool({"check", "config", WXNOTICE_SOURCE_DIR "/deploy/prometheus.yml"}, "");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("SUCCESS"), std::string::npos) << check.out << check.err;
}

// The alert rules load and pass their unit tests (deploy/alerts_test.yml:
// each alert firing on a faulty instance and quiet on a healthy one).
TEST(Promtool, PassesTheAlertRulesUnitTests) {
  auto check = Promtool({"check", "rules", WXNOTICE_SOURCE_DIR "/deploy/alerts.yml"}, "");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  auto test = Promtool({"test", "rules", WXNOTICE_SOURCE_DIR "/deploy/alerts_test.yml"}, "");
  EXPECT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("SUCCESS"), std::string::npos) << test.out << test.err;
}

// The dashboard is what Grafana imports: JSON with a title, a uid, panels
// with distinct ids inside the 24-column grid, each with queries; and every
// query is PromQL that promtool parses (as a recording rule, with the
// dashboard's variables given values).
TEST(Promtool, LoadsTheDashboardAndParsesItsQueries) {
  auto dashboard = nlohmann::json::parse(ReadSource("deploy/grafana-dashboard.json"));
  EXPECT_FALSE(dashboard.value("title", "").empty());
  EXPECT_FALSE(dashboard.value("uid", "").empty());
  ASSERT_TRUE(dashboard["panels"].is_array());
  std::set<int> ids;
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  int queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    std::string title = panel.value("title", "");
    EXPECT_FALSE(title.empty());
    EXPECT_TRUE(ids.insert(panel.value("id", 0)).second) << title << ": id repeated";
    const auto& grid = panel["gridPos"];
    EXPECT_LE(grid.value("x", 0) + grid.value("w", 0), 24) << title;
    EXPECT_GT(grid.value("h", 0), 0) << title;
    ASSERT_FALSE(panel["targets"].empty()) << title;
    for (const auto& target : panel["targets"]) {
      std::string expr = target.value("expr", "");
      expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "5m");
      expr = std::regex_replace(expr, std::regex(R"(\$instance)"), ".+");
      ASSERT_EQ(expr.find('$'), std::string::npos) << title << ": unknown variable in " << expr;
      rules += "      - record: panel_" + std::to_string(queries++) + "\n        expr: " +
               nlohmann::json(expr).dump() + "\n";
    }
  }
  TempDir dir;
  auto check = Promtool({"check", "rules", dir.Write("dashboard.rules.yml", rules).string()}, "");
  EXPECT_EQ(check.status, 0) << check.out << check.err << rules;
  EXPECT_NE(check.out.find("SUCCESS: " + std::to_string(queries) + " rules found"), std::string::npos)
      << check.out;
}

}  // namespace
}  // namespace wxnotice::tests
