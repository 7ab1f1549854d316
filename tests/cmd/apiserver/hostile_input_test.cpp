// What a hostile caller sends to the real binary: text made to forge log
// lines, bodies with NUL bytes and of any length, headers too large to
// hold. Each is answered and logged on one line of bounded length.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/apiserver/server/raw_client.h"
#include "tests/support/http_client.h"
#include "tests/support/mariadb.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono_literals;

// Shaped like a whole log line of its own, so any output line that starts with it means an
// injected line break reached the log unescaped.
constexpr char kForged[] = "2024/05/01 00:00:00 message.cpp:1: [ERROR] forged";

// Each test gets a fresh service on the shared database, writing its log to stdout with every
// logged field capped at 1024 bytes.
class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Shared();
    if (!db_) GTEST_SKIP() << kNoTestServer;
    db_->Truncate();
    ServiceUnderTest::Options options;
    // stdout = true lets Lines() read the log from the process output; the cap of 1024 is the cut
    // CallbackBodiesAreLoggedEscapedAndCut counts against.
    options.extra_tables = "\n[log]\nstdout = true\nmax_field_bytes = 1024\n";
    service_ = std::make_unique<ServiceUnderTest>(*db_, sim_, options);
  }

  // The lines the service has written so far.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string out = service_->Proc().Stdout();
    // Splits on '\n' only, so a carriage return stays inside a line where the test can see it, and
    // a last fragment with no newline yet is left out.
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(out.substr(start, end - start));
    }
    return lines;
  }

  TestDatabase* db_ = nullptr;
  Simulator sim_;
  std::unique_ptr<ServiceUnderTest> service_;
};

TEST_F(HostileInputTest, ForgedLinesStayInsideTheirOwnLine) {
  // A name, a query and a message text, each with a line of its own inside.
  std::string name = std::string("farm\\n") + kForged;
  auto posted = HttpRequest("POST", service_->Base() + "/notice/msgtype",
                            R"({"sys_name":")" + name + R"(","pasture_id":12,"service_id":5,"template_id":"T1","remind_type":1})",
                            {"Content-Type: application/json"});
  EXPECT_EQ(posted.status, 200) << posted.body;
  // %0D%0A is a URL-encoded CR LF and %20 a space; the answer is not checked, only what gets
  // logged.
  HttpRequest("GET", service_->Base() + "/wx/code?scene_str=x%0D%0A" +
                         std::string("2024/05/01%2000:00:00%20message.cpp:1:%20[ERROR]%20forged"));
  auto text = sim_.Callback({{"url", service_->Base() + "/wx"}, {"type", "text"},
                             {"content", std::string("13800000000\r\n") + kForged}});
  EXPECT_EQ(text["status"], 200);
  // The callback's log line must be written before the scan below, or a missing escape could go
  // unseen.
  ASSERT_TRUE(service_->Proc().WaitForOutput("service.ReceiveMessage"));

  // Counts lines where the break shows as the two characters backslash-n (or \r\n) directly before
  // the forged text.
  int escaped = 0;
  for (const auto& line : Lines()) {
    EXPECT_FALSE(line.starts_with(kForged)) << "a forged line: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    if (line.find(std::string("\\n") + kForged) != std::string::npos ||
        line.find(std::string("\\r\\n") + kForged) != std::string::npos) {
      ++escaped;
    }
  }
  // One escaped line is expected for each of the three inputs: the name, the query and the text
  // message.
  EXPECT_GE(escaped, 3) << service_->Proc().Stdout();
}

TEST_F(HostileInputTest, CallbackBodiesAreLoggedEscapedAndCut) {
  // The length of 7 is needed, because a char pointer alone would stop at the first NUL. The body
  // is 7 + 5000 + 6 = 5013 bytes.
  std::string body = std::string("<xml>\0\0", 7) + std::string(5000, 'x') + "</xml>";
  auto report = sim_.Callback({{"url", service_->Base() + "/wx"}, {"type", "text"}, {"body", body}});
  EXPECT_EQ(report["status"], 400);
  ASSERT_TRUE(service_->Proc().WaitForOutput("se wxMessage { body}====== "));
  bool found = false;
  for (const auto& line : Lines()) {
    if (line.find("se wxMessage { body}====== ") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(line.find('\0'), std::string::npos);
    // Each NUL must show as the four characters \x00, and the start of the body must be kept.
    EXPECT_NE(line.find("<xml>\\x00\\x00xxx"), std::string::npos) << line.substr(0, 200);
    // 1024 bytes are kept, so 5013 − 1024 = 3989 bytes are reported left out.
    EXPECT_NE(line.find("... (" + std::to_string(body.size() - 1024) + " bytes left out)"),
              std::string::npos)
        << line.substr(line.size() - 100);
    // 1400 leaves room for the line prefix and for the escapes, which grow each NUL from one byte
    // to four.
    EXPECT_LT(line.size(), 1400u);
  }
  EXPECT_TRUE(found);
}

TEST_F(HostileInputTest, AHeaderValueOf100KiBIsAnswered431) {
  const int port = std::stoi(service_->Base().substr(service_->Base().rfind(':') + 1));
  for (const char* request : {"GET /wx HTTP/1.1\r\n", "POST /notice/message HTTP/1.1\r\n"}) {
    SCOPED_TRACE(request);
    RawConnection raw(port);
    auto start = std::chrono::steady_clock::now();
    // Content-Length 0 means that no body is awaited, so the only reason to refuse is the 100 KiB
    // header.
    raw.Send(std::string(request) + "Host: t\r\nX-Big: " + std::string(100 * 1024, 'v') +
             "\r\nContent-Length: 0\r\n\r\n");
    auto r = raw.ReadResponse(5s);
    ASSERT_TRUE(r) << "no answer";
    // The refusal must come as soon as the header limit is passed, not after some read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(raw.WaitForClose(3s));
  }
  // The refused requests must leave the service healthy and must log no http error.
  EXPECT_EQ(HttpRequest("GET", service_->Base() + "/healthz").body, "ok");
  EXPECT_EQ(service_->Proc().Stdout().find("[ERROR] http: "), std::string::npos);
}

}  // namespace
}  // namespace wxnotice::tests
