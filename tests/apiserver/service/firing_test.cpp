// The real binary's scheduler: a message posted over HTTP reaches the
// platform at the next second 30.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

TEST(Firing, ImmediateMessageIsSentAtSecond30) {
  auto* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  db->Truncate();
  Simulator sim;
  ServiceUnderTest service(*db, sim);
  const std::vector<std::string> json = {"Content-Type: application/json"};
  auto type = HttpRequest("POST", service.Base() + "/notice/msgtype",
                          R"({"service_id":1,"sys_name":"farm","pasture_id":12,"remind_type":1,"template_id":"T"})", json);
  ASSERT_EQ(type.status, 200) << type.body;
  auto message = HttpRequest("POST", service.Base() + "/notice/message",
                             R"({"service_id":1,"sys_name":"farm","pasture_id":12,"target":["oUser1"]})", json);
  ASSERT_EQ(message.body, R"({"success":true,"code":200,"message":"ok","data":{"id":1}})");

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  while (sim.Count("/cgi-bin/message/template/send") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto sends = sim.Requests("/cgi-bin/message/template/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["body"],
            R"({"client_msg_id":"1-1-oUser1","data":{},"miniprogram":{"appid":"","pagepath":""},"template_id":"T","touser":"oUser1"})");
  ASSERT_TRUE(service.Proc().WaitForOutput("[INFO] send msg success"));
  for (int i = 0; i < 100 && db->Admin().Scalar("select status from message") != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(db->Admin().Scalar("select status from message"), "1");
}

}  // namespace
}  // namespace wxnotice::tests
