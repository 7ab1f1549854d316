// The real binary's scheduler: a message posted over HTTP reaches the
// platform at the next second 30.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

using namespace std::chrono;

// Checks when the apiserver's scheduler sends a message to the simulated platform.
// PostImmediateMessage creates a remind_type 1 type and a message of it over HTTP. FirstSend then
// polls the simulator until a template send arrives, and the tests compare its wall-clock time
// with the firing schedule.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Posts an immediate type and a message of it; when the message was stored.
system_clock::time_point PostImmediateMessage(const ServiceUnderTest& service) {
  auto type = HttpRequest("POST", service.Base() + "/notice/msgtype",
                          R"({"service_id":1,"sys_name":"farm","pasture_id":12,"remind_type":1,"template_id":"T"})", kJson);
  EXPECT_EQ(type.status, 200) << type.body;
  auto message = HttpRequest("POST", service.Base() + "/notice/message",
                             R"({"service_id":1,"sys_name":"farm","pasture_id":12,"target":["oUser1"]})", kJson);
  // On an emptied database the first stored message has id 1.
  EXPECT_EQ(message.body, R"({"success":true,"code":200,"message":"ok","data":{"id":1}})");
  // The time is taken after the response, so it is slightly later than the actual store.
  return system_clock::now();
}

// When the first send reached the platform (within 50 ms), or nullopt.
std::optional<system_clock::time_point> FirstSend(const Simulator& sim, seconds limit) {
  // The deadline uses steady_clock so clock changes cannot shorten it. The returned time is
  // system_clock, so its second within the minute can be checked.
  auto deadline = steady_clock::now() + limit;
  while (sim.Count("/cgi-bin/message/template/send") == 0) {
    if (steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Because of the 50 ms polling, the returned time may be up to about 50 ms after the send
  // arrived.
  return system_clock::now();
}

TEST(Firing, ImmediateMessageIsSentAtSecond30) {
  auto* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  db->Truncate();
  Simulator sim;
  ServiceUnderTest service(*db, sim);
  PostImmediateMessage(service);

  // Seventy-five seconds covers a wait of almost a full minute until the next second 30, plus some
  // margin.
  auto sent = FirstSend(sim, seconds(75));
  ASSERT_TRUE(sent);
  // For example, a send seen at 12:04:30.4 gives 30400 ms, which lies within 30 to 36 seconds.
  auto into_minute = duration_cast<milliseconds>(*sent - floor<minutes>(*sent));
  EXPECT_GE(into_minute, seconds(30));
  EXPECT_LT(into_minute, seconds(36)) << "sent by the firing at second 30";
  auto sends = sim.Requests("/cgi-bin/message/template/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["body"],
            R"({"client_msg_id":"1-1-oUser1","data":{},"miniprogram":{"appid":"","pagepath":""},"template_id":"T","touser":"oUser1"})");
  ASSERT_TRUE(service.Proc().WaitForOutput("[INFO] send msg success"));
  // This allows up to 100 polls of 20 ms, about 2 s, for the status update to land after the
  // success log.
  for (int i = 0; i < 100 && db->Admin().Scalar("select status from message") != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(db->Admin().Scalar("select status from message"), "1");
}

// [job] period: firings every 5 seconds (at seconds 0, 5, … 55).
TEST(Firing, AShorterPeriodSendsWithinIt) {
  auto* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << kNoTestServer;
  db->Truncate();
  Simulator sim;
  ServiceUnderTest::Options options;
  options.extra_tables = "[job]\nperiod = 5\n";
  ServiceUnderTest service(*db, sim, options);
  auto posted = PostImmediateMessage(service);
  // With firings every 5 s, the first send should come well within 15 s.
  auto sent = FirstSend(sim, seconds(15));
  ASSERT_TRUE(sent) << "no firing within 15 s";
  EXPECT_LT(*sent - posted, seconds(8)) << "sent by the next firing, at most 5 s away";
  // This is the time past the last multiple of 5 seconds. A send at second 17.2 gives 200 + 1000 ×
  // (17 % 5) = 2200 ms, which is under 3000.
  auto into_second = duration_cast<milliseconds>(*sent - floor<seconds>(*sent)).count() +
                     1000 * (duration_cast<seconds>(*sent - floor<minutes>(*sent)).count() % 5);
  EXPECT_LT(into_second, 3000) << "fired at a multiple of 5 seconds";
}

}  // namespace
}  // namespace wxnotice::tests
