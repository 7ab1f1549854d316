// The simulator's latency, quotas, client_msg_id de-duplication and its
// reports of deliveries and sends in flight: the yardsticks of the
// delivery engine's tests, checked here against plain HTTP calls.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/simulator.h"

namespace wxnotice::tests {
namespace {

// Path of the template send endpoint; quotas and request logs are looked up by it.
constexpr char kSendPath[] = "/cgi-bin/message/template/send";

// Measures how long f runs on the monotonic steady clock, so wall-clock changes cannot distort the
// timings.
template <typename F>
int64_t MillisOf(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Asks for a token with the simulator's own credentials; callers check the answer themselves.
HttpResponse GetToken(const Simulator& sim) {
  const auto& s = sim.Settings();
  return HttpRequest("GET", sim.Base() + "/cgi-bin/token?grant_type=client_credential&appid=" +
                                s.appid + "&secret=" + s.secret);
}

// A template message to touser; client_msg_id is left out when empty.
nlohmann::json Message(const std::string& touser, const std::string& client_msg_id,
                       const std::string& text = "water the plants") {
  nlohmann::json body{{"touser", touser},
                      {"template_id", "tpl_remind"},
                      {"data", {{"thing1", {{"value", text}}}}}};
  // A send without an id is never folded into an earlier one, as the de-duplication test shows.
  if (!client_msg_id.empty()) body["client_msg_id"] = client_msg_id;
  return body;
}

// One simulator serves the whole suite. Each test starts from Reset, which clears counts, logs,
// quotas and the remembered ids, and restores the starting latency, while the token fetched once
// stays valid.
class SimulatorDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Simulator();
    // An empty token marks a failed fetch; SetUp then fails every test at once instead of letting
    // each send fail on its own.
    token_ = nlohmann::json::parse(GetToken(*sim_).body).value("access_token", "");
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(token_.empty());
    sim_->Reset();
  }

  // Sends a raw body and returns the parsed answer.
  static nlohmann::json SendRaw(const std::string& body) {
    auto answer = HttpRequest("POST", sim_->Base() + kSendPath + "?access_token=" + token_, body);
    // The send errors checked here all arrive with status 200; only the JSON errcode differs.
    EXPECT_EQ(answer.status, 200) << answer.error;
    // Parsing without exceptions turns a broken answer into a discarded value, so the comparisons
    // fail instead of the test aborting.
    return nlohmann::json::parse(answer.body, nullptr, false);
  }
  static nlohmann::json Send(const nlohmann::json& body) { return SendRaw(body.dump()); }

  static Simulator* sim_;
  static std::string token_;
};

Simulator* SimulatorDeliveryTest::sim_ = nullptr;
std::string SimulatorDeliveryTest::token_;

// Builds its own simulator because it checks the latency given at construction.
TEST(SimulatorLatencyTest, ComesFromTheFlagAndTheControlApi) {
  Simulator::Options options;
  options.latency_ms = 500;
  Simulator sim(options);

  // The latency delays ordinary platform calls such as the token fetch.
  EXPECT_GE(MillisOf([&] { EXPECT_EQ(GetToken(sim).status, 200); }), 500);
  nlohmann::json stats;
  EXPECT_LT(MillisOf([&] { stats = sim.Stats(); }), 500) << "the control API waits too";
  EXPECT_EQ(stats["latency_ms"], 500);

  sim.SetLatency(0);
  EXPECT_LT(MillisOf([&] { EXPECT_EQ(GetToken(sim).status, 200); }), 500);

  // Reset goes back to the constructed latency of 500 ms, not to zero.
  sim.Reset();
  EXPECT_EQ(sim.Stats()["latency_ms"], 500);
  EXPECT_GE(MillisOf([&] { EXPECT_EQ(GetToken(sim).status, 200); }), 500);
  EXPECT_EQ(sim.Stats()["max_in_flight"], 0) << "only template sends are counted";
}

TEST_F(SimulatorDeliveryTest, AnswersConcurrentSendsInParallel) {
  constexpr int kSends = 20;
  constexpr int kLatency = 300;
  sim_->SetLatency(kLatency);
  std::vector<nlohmann::json> answers(kSends);
  // kSends clients plus this thread: the timer starts as all the sends are released together.
  std::latch ready(kSends + 1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSends; ++i) {
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] = Send(Message("oUser" + std::to_string(i), ""));
    });
  }
  // The join is inside the timed block, so the time runs from the release to the last answer.
  int64_t elapsed = MillisOf([&] {
    ready.arrive_and_wait();
    for (auto& client : clients) client.join();
  });

  EXPECT_GE(elapsed, kLatency);
  // Answering 20 sends of 300 ms one after another would take 6000 ms. The bound of 20 * 300 / 3 =
  // 2000 ms leaves room for overhead but not for serial handling.
  EXPECT_LT(elapsed, kSends * kLatency / 3) << "sends were answered one after another";
  std::set<int64_t> msgids;
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.value("errcode", -1), 0) << answer.dump();
    msgids.insert(answer.value("msgid", int64_t{0}));
  }
  EXPECT_EQ(msgids.size(), static_cast<size_t>(kSends)) << "msgids must be fresh";
  auto stats = sim_->Stats();
  // All 20 sends were open on the simulator at the same moment.
  EXPECT_EQ(stats["max_in_flight"], kSends);
  EXPECT_EQ(stats["in_flight"], 0);
  EXPECT_EQ(stats["delivered"], kSends);

  // Reset clears the peak count and the latency set through SetLatency, returning to this
  // simulator's starting latency of 0.
  sim_->Reset();
  stats = sim_->Stats();
  EXPECT_EQ(stats["max_in_flight"], 0);
  EXPECT_EQ(stats["latency_ms"], 0);
}

TEST_F(SimulatorDeliveryTest, DeduplicatesByClientMsgIdPerRecipient) {
  // The table covers an id repeated for the same recipient, the same id for another recipient, and
  // sends without an id, which are never folded together.
  struct {
    std::string touser, client_msg_id;
    int same_as;  // index of the send whose msgid it gets again; -1: delivered
  } sends[] = {
      {"oA", "m1", -1}, {"oA", "m1", 0}, {"oB", "m1", -1}, {"oA", "m2", -1},
      {"oA", "", -1},   {"oA", "", -1},  {"oB", "m1", 2},
  };
  std::vector<int64_t> msgids;
  std::vector<nlohmann::json> bodies;
  for (size_t i = 0; i < std::size(sends); ++i) {
    const auto& s = sends[i];
    // Every body differs, so that a repeat differs from its first send.
    bodies.push_back(Message(s.touser, s.client_msg_id, "text " + std::to_string(i)));
    auto answer = Send(bodies.back());
    SCOPED_TRACE(bodies.back().dump() + " -> " + answer.dump());
    EXPECT_EQ(answer["errcode"], 0);
    EXPECT_EQ(answer["errmsg"], "ok");
    ASSERT_TRUE(answer["msgid"].is_number_integer());
    msgids.push_back(answer["msgid"]);
    // A repeat still answers errcode 0 and "ok", with the first send's msgid, so its answer alone
    // does not show that it was suppressed.
    if (s.same_as >= 0) {
      EXPECT_EQ(msgids.back(), msgids[s.same_as]);
    }
  }

  // The request log holds every send, suppressed ones included, and its seq numbers are the ones
  // the reports use.
  auto requests = sim_->Requests(kSendPath);
  ASSERT_EQ(requests.size(), std::size(sends));
  std::vector<nlohmann::json> delivered, suppressed;
  std::set<int64_t> fresh;
  for (size_t i = 0; i < std::size(sends); ++i) {
    const auto& s = sends[i];
    // A send without an id is reported with a null client_msg_id.
    nlohmann::json id = s.client_msg_id.empty() ? nlohmann::json() : nlohmann::json(s.client_msg_id);
    // Delivery records carry the template and the full body; suppression records carry only seq,
    // recipient, id and msgid.
    if (s.same_as < 0) {
      fresh.insert(msgids[i]);
      delivered.push_back({{"seq", requests[i]["seq"]},
                           {"touser", s.touser},
                           {"template_id", "tpl_remind"},
                           {"client_msg_id", id},
                           {"msgid", msgids[i]},
                           {"body", bodies[i]}});
    } else {
      suppressed.push_back({{"seq", requests[i]["seq"]},
                            {"touser", s.touser},
                            {"client_msg_id", id},
                            {"msgid", msgids[i]}});
    }
  }
  EXPECT_EQ(fresh.size(), delivered.size()) << "every delivery gets its own msgid";
  EXPECT_EQ(sim_->Deliveries(), nlohmann::json(delivered));
  auto duplicates = sim_->Duplicates();
  EXPECT_EQ(duplicates["suppressed"], nlohmann::json(suppressed));
  // No recipient received the same body twice, because every body differs.
  EXPECT_EQ(duplicates["repeated"], nlohmann::json::array());

  // client_msg_id is a string; anything else is not delivered.
  EXPECT_EQ(SendRaw(R"({"touser":"oC","template_id":"t","client_msg_id":7})")["errcode"], 47001);
  // The refused send leaves the delivery count unchanged.
  EXPECT_EQ(sim_->Stats()["delivered"], delivered.size());

  // Reset forgets the ids: the same send is delivered again.
  sim_->Reset();
  // bodies[0] is oA with id m1. After Reset it is delivered again, under a msgid none of the
  // earlier deliveries had.
  auto again = Send(bodies[0]);
  EXPECT_EQ(again["errcode"], 0);
  EXPECT_EQ(fresh.count(again["msgid"].get<int64_t>()), 0u);
  EXPECT_EQ(sim_->Deliveries().size(), 1u);
}

TEST_F(SimulatorDeliveryTest, QuotaAnswers45009AfterTheLimit) {
  // Each step may reset or set a quota first, then sends one body and expects an errcode.
  struct {
    std::optional<int64_t> quota;  // set first, if given
    bool reset;                    // reset first
    std::string body;
    int64_t errcode;
  } steps[] = {
      {2, false, Message("o1", "").dump(), 0},
      {{}, false, R"({"template_id":"t"})", 47001},  // refused calls use up nothing
      {{}, false, Message("o2", "").dump(), 0},
      {{}, false, Message("o3", "").dump(), 45009},
      {{}, false, Message("o4", "").dump(), 45009},
      {1, false, Message("o5", "").dump(), 0},  // a new order counts afresh
      {{}, false, Message("o6", "").dump(), 45009},
      {-1, false, Message("o7", "").dump(), 0},
      {0, false, Message("o8", "").dump(), 45009},
      {{}, true, Message("o9", "").dump(), 0},
  };
  std::set<std::string> want_delivered;
  // With a limit of 2, o1 and o2 pass and o3 and o4 are refused. Setting 1 restarts the count, so
  // o5 passes and o6 does not. A limit of -1 lets o7 through, 0 refuses o8, and Reset lifts the
  // limit for o9.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    if (step.reset) {
      sim_->Reset();
      want_delivered.clear();
    }
    if (step.quota) sim_->SetQuota(kSendPath, *step.quota);
    auto answer = SendRaw(step.body);
    EXPECT_EQ(answer["errcode"], step.errcode) << answer.dump();
    if (step.errcode == 45009) {
      EXPECT_EQ(answer["errmsg"], "reach max api daily quota limit");
    }
    // Only successful steps are expected among the deliveries, so refused sends must leave no
    // delivery record.
    if (step.errcode == 0) want_delivered.insert(nlohmann::json::parse(step.body)["touser"]);
  }
  std::set<std::string> delivered;
  for (const auto& d : sim_->Deliveries()) delivered.insert(d["touser"].get<std::string>());
  EXPECT_EQ(delivered, want_delivered);

  // A quota holds for its path alone.
  sim_->SetQuota(kSendPath, 0);
  // Setting a quota reports its limit with a used count of 0, even when the limit is 0.
  EXPECT_EQ(sim_->Stats()["quotas"][kSendPath], (nlohmann::json{{"limit", 0}, {"used", 0}}));
  EXPECT_TRUE(nlohmann::json::parse(GetToken(*sim_).body).contains("access_token"));
}

TEST_F(SimulatorDeliveryTest, ReportsRepeatedDeliveries) {
  const std::string sends[] = {
      Message("oA", "a1").dump(),
      Message("oA", "a2").dump(),  // another id: delivered again
      Message("oB", "").dump(),
      Message("oA", "", "feed the cat").dump(),
      R"({"touser":"oC","template_id":"t","data":{"k":{"value":"v"}}})",
      R"({"data":{"k":{"value":"v"}},"template_id":"t","touser":"oC"})",  // same, reordered
      Message("oA", "a1").dump(),  // suppressed, not delivered
  };
  std::vector<int64_t> msgids;
  for (const auto& body : sends) msgids.push_back(SendRaw(body).value("msgid", int64_t{0}));

  // Bodies are compared without client_msg_id and without regard to key order. Seqs 1 and 2 differ
  // only in their id and form one group; 5 and 6 differ only in key order. Seq 4 has other text
  // and seq 7 was suppressed, so neither joins a group.
  auto duplicates = sim_->Duplicates();
  auto repeated = duplicates["repeated"];
  ASSERT_EQ(repeated.size(), 2u) << duplicates.dump();
  EXPECT_EQ(repeated[0]["touser"], "oA");
  EXPECT_EQ(repeated[0]["body"], Message("oA", ""));
  EXPECT_EQ(repeated[0]["count"], 2);
  EXPECT_EQ(repeated[0]["seqs"], nlohmann::json({1, 2}));
  EXPECT_EQ(repeated[0]["msgids"], nlohmann::json({msgids[0], msgids[1]}));
  EXPECT_EQ(repeated[1]["touser"], "oC");
  EXPECT_EQ(repeated[1]["count"], 2);
  EXPECT_EQ(repeated[1]["seqs"], nlohmann::json({5, 6}));
  ASSERT_EQ(duplicates["suppressed"].size(), 1u);
  EXPECT_EQ(duplicates["suppressed"][0]["seq"], 7);
  // The suppressed send answered with the msgid of the first a1 send.
  EXPECT_EQ(duplicates["suppressed"][0]["msgid"], msgids[0]);

  // Every recipient exactly once: nothing to report.
  sim_->Reset();
  for (const char* user : {"oA", "oB", "oC"}) Send(Message(user, std::string("id-") + user));
  EXPECT_EQ(sim_->Duplicates(),
            (nlohmann::json{{"suppressed", nlohmann::json::array()},
                            {"repeated", nlohmann::json::array()}}));
}

// Each order is malformed: ms missing, negative, a string, or not JSON; path missing or without
// its leading slash; limit missing, or -2, below the -1 the quota test accepts.
TEST_F(SimulatorDeliveryTest, RejectsBadControlOrders) {
  struct {
    std::string path, body;
  } orders[] = {
      {"/_sim/latency", "{}"},
      {"/_sim/latency", R"({"ms":-1})"},
      {"/_sim/latency", R"({"ms":"100"})"},
      {"/_sim/latency", "not json"},
      {"/_sim/quota", R"({"limit":1})"},
      {"/_sim/quota", R"({"path":"cgi-bin/token","limit":1})"},
      {"/_sim/quota", R"({"path":"/cgi-bin/token"})"},
      {"/_sim/quota", R"({"path":"/cgi-bin/token","limit":-2})"},
  };
  for (const auto& order : orders) {
    auto answer = HttpRequest("POST", sim_->Base() + order.path, order.body);
    // Control orders are refused with HTTP 400, unlike platform errors, which come with 200.
    EXPECT_EQ(answer.status, 400) << order.path << " " << order.body << " -> " << answer.body;
  }
  // Refused orders change nothing: the latency stays 0 and no quota exists.
  auto stats = sim_->Stats();
  EXPECT_EQ(stats["latency_ms"], 0);
  EXPECT_EQ(stats["quotas"], nlohmann::json::object());
}

}  // namespace
}  // namespace wxnotice::tests
