// /healthz, /readyz and /metrics: on the main listener by default, only on
// the admin listener when [admin] listen is set, while the notice API stays
// on the main one. /openapi.yaml on both.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};
constexpr char kType[] = R"({"service_id":1,"sys_name":"farm","pasture_id":12,"template_id":"T"})";
constexpr char kNotFound[] = "404 page not found";

struct Endpoint {
  std::string path;
  std::string content_type;
  std::string body;  // the whole body, or for /metrics a line it holds
};

const Endpoint kEndpoints[] = {
    {"/healthz", "text/plain; charset=utf-8", "ok"},
    {"/readyz", "application/json; charset=utf-8",
     R"({"status":"ready","database":"ok","scheduler":"ok","draining":false})"},
    {"/metrics", "text/plain; version=0.0.4; charset=utf-8",
     "\nwxnotice_build_info{version=\"" WXNOTICE_VERSION "\"} 1\n"},
};

void ExpectServed(const std::string& base, const Endpoint& e) {
  auto r = HttpRequest("GET", base + e.path);
  EXPECT_EQ(r.status, 200) << base << e.path << " " << r.error;
  EXPECT_EQ(r.Header("content-type"), e.content_type) << e.path;
  if (e.path == "/metrics") {
    EXPECT_NE(r.body.find(e.body), std::string::npos) << r.body;
  } else {
    EXPECT_EQ(r.body, e.body);
  }
}

void ExpectNotFound(const std::string& base, const std::string& method, const std::string& path) {
  auto r = HttpRequest(method, base + path, method == "POST" ? kType : "", kJson);
  EXPECT_EQ(r.status, 404) << method << " " << base << path << " " << r.error;
  EXPECT_EQ(r.body, kNotFound) << method << " " << base << path;
}

// The notice API answers on base: a message type is stored.
void ExpectNoticeApi(const std::string& base) {
  auto r = HttpRequest("POST", base + "/notice/msgtype", kType, kJson);
  EXPECT_EQ(r.body,
            R"({"success":true,"code":200,"message":"ok","data":{"rows_affected":1,"method":"insert"}})");
}

// GET /openapi.yaml answers docs/openapi.yaml of the tree it was built from,
// byte for byte.
void ExpectDocument(const std::string& base) {
  std::ifstream in(WXNOTICE_SOURCE_DIR "/docs/openapi.yaml", std::ios::binary);
  std::stringstream document;
  document << in.rdbuf();
  auto r = HttpRequest("GET", base + "/openapi.yaml");
  EXPECT_EQ(r.status, 200) << base << " " << r.error;
  EXPECT_EQ(r.Header("content-type"), "application/yaml");
  EXPECT_GT(document.str().size(), 1000u);
  EXPECT_TRUE(r.body == document.str()) << base << ": the answer differs from docs/openapi.yaml";
}

class OpsEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Shared();
    if (!db_) GTEST_SKIP() << kNoTestServer;
    db_->Truncate();
  }
  TestDatabase* db_ = nullptr;
  Simulator sim_;
};

TEST_F(OpsEndpoints, OnTheMainListenerByDefault) {
  ServiceUnderTest service(*db_, sim_);
  for (const auto& e : kEndpoints) ExpectServed(service.Base(), e);
  ExpectNoticeApi(service.Base());
  ExpectDocument(service.Base());
}

TEST_F(OpsEndpoints, OnlyOnTheAdminListenerWhenConfigured) {
  int admin_port = FreePort();
  ServiceUnderTest::Options options;
  options.extra_tables = "\n[admin]\nlisten = \"127.0.0.1:" + std::to_string(admin_port) + "\"\n";
  ServiceUnderTest service(*db_, sim_, options);
  // The admin listener starts after the main one.
  ASSERT_TRUE(WaitForPort(admin_port)) << service.Proc().Stdout() << service.Proc().Stderr();
  const std::string admin = "http://127.0.0.1:" + std::to_string(admin_port);

  for (const auto& e : kEndpoints) {
    ExpectServed(admin, e);
    ExpectNotFound(service.Base(), "GET", e.path);
  }
  ExpectNoticeApi(service.Base());
  ExpectDocument(service.Base());
  ExpectDocument(admin);
  ExpectNotFound(admin, "POST", "/notice/msgtype");
  ExpectNotFound(admin, "GET", "/notice/msgtype");

  // One registry counts both listeners: the ops paths on the main listener
  // and the notice API on the admin one are unmatched.
  auto metrics = HttpRequest("GET", admin + "/metrics").body;
  for (std::string series : {
           R"(wxnotice_http_requests_total{method="POST",route="/notice/msgtype",status="200"} 1)",
           R"(wxnotice_http_requests_total{method="GET",route="unmatched",status="404"} 4)",
           R"(wxnotice_http_requests_total{method="POST",route="unmatched",status="404"} 1)",
           R"(wxnotice_http_requests_total{method="GET",route="/healthz",status="200"} 1)",
       }) {
    EXPECT_NE(metrics.find("\n" + series + "\n"), std::string::npos) << series << "\n" << metrics;
  }
}

}  // namespace
}  // namespace wxnotice::tests
