// The callback path and the binding QR codes over HTTP: the real binary on
// MariaDB, the platform simulator sending signed callbacks and serving QR
// codes, and a stand-in for the business systems' binding endpoints.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <string>

#include "tests/support/binding_endpoint.h"
#include "tests/support/http_client.h"
#include "tests/support/service.h"

namespace wxnotice::tests {
namespace {

using nlohmann::json;

constexpr char kBindingDone[] = "公众号绑定系统成功";
constexpr char kBindingFailed[] = "公众号绑定系统失败,请联系管理员";
constexpr char kPhoneDone[] = "手机号绑定成功，欢迎使用";
constexpr char kPhoneFailed[] = "手机号绑定失败，请重新输入";
constexpr char kPlainText[] = "text/plain; charset=utf-8";
constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The binding post the service must send for a user and a scene key.
std::string BindingBody(const std::string& openid, const std::string& userinfo) {
  return R"({"openid":")" + openid + R"(","userinfo":")" + userinfo + R"("})";
}

// The text between the first open and the close after it.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t start = text.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  return text.substr(start, text.find(close, start) - start);
}

// A service whose [wx] table points at the simulator with another
// EncodingAESKey and QR-image address.
ServiceUnderTest::Options OtherWx(const Simulator& sim, const std::string& aes_key,
                                  const std::string& mp_base) {
  const auto& wx = sim.Settings();
  ServiceUnderTest::Options options;
  options.with_wx = false;
  options.extra_tables = "\n[wx]\nappid = \"" + wx.appid + "\"\nsecret = \"" + wx.secret +
                         "\"\ntoken = \"" + wx.token + "\"\nencoding_aes_key = \"" + aes_key +
                         "\"\napi_base = \"" + sim.Base() + "\"\nmp_base = \"" + mp_base + "\"\n";
  return options;
}

class WxOfficeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TestDatabase::Shared()) return;
    sim_ = new Simulator();
    endpoint_ = new BindingEndpoint();
    service_ = new ServiceUnderTest(*TestDatabase::Shared(), *sim_);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete endpoint_;
    delete sim_;
    service_ = nullptr;
    endpoint_ = nullptr;
    sim_ = nullptr;
  }
  void SetUp() override {
    db_ = TestDatabase::Shared();
    if (!db_) GTEST_SKIP() << kNoTestServer;
    db_->Truncate();
    sim_->Reset();
    endpoint_->Clear();
    endpoint_->SetStatus(200);
  }

  // A callback from the simulator to the service at base (default: the
  // suite's service); order holds the callback's members besides url.
  static json Callback(json order, const std::string& base = "") {
    order["url"] = (base.empty() ? service_->Base() : base) + "/wx" + order.value("query", "");
    order.erase("query");
    return sim_->Callback(order);
  }
  std::string Scalar(const std::string& sql) { return db_->Admin().Scalar(sql).value_or("NULL"); }

  TestDatabase* db_ = nullptr;
  static Simulator* sim_;
  static BindingEndpoint* endpoint_;
  static ServiceUnderTest* service_;
};

Simulator* WxOfficeTest::sim_ = nullptr;
BindingEndpoint* WxOfficeTest::endpoint_ = nullptr;
ServiceUnderTest* WxOfficeTest::service_ = nullptr;

TEST_F(WxOfficeTest, ServerVerification) {
  for (std::string echostr : {"%d", "a%sb%%c", "7381946250"}) {
    auto r = Callback({{"type", "verify"}, {"echostr", echostr}});
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["content_type"], kPlainText);
    EXPECT_EQ(r["body"], echostr);
  }
  // The signature of the same timestamp and nonce, in upper case, is not
  // the signature.
  auto valid = Callback({{"type", "verify"}, {"timestamp", "1714037059"}, {"nonce", "486452656"}});
  std::string url = valid["request"]["url"];
  std::string signature = url.substr(url.find("signature=") + 10, 40);
  for (auto& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& forged : {std::string("0123"), std::string(), signature}) {
    auto r = Callback({{"type", "verify"}, {"timestamp", "1714037059"}, {"nonce", "486452656"},
                       {"signature", forged}, {"echostr", "x"}});
    EXPECT_EQ(r["status"], 200) << forged;
    EXPECT_EQ(r["body"], "") << forged;
  }
  auto bare = HttpRequest("GET", service_->Base() + "/wx");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "");
}

TEST_F(WxOfficeTest, WrongSignatureStoresAndPostsNothing) {
  db_->Admin().Query("insert into sys_pasture_url (sys_name,pasture,url) values ('farm','12','" +
                     endpoint_->Url("/farm") + "')");
  for (json order : {json{{"type", "text"}, {"content", "forged-phone"}},
                     json{{"type", "SCAN"}, {"scene", "farm.12"}},
                     json{{"type", "subscribe"}, {"scene", "farm.12"}}}) {
    order["signature"] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    auto r = Callback(order);
    EXPECT_EQ(r["status"], 400) << order;
    EXPECT_EQ(r["content_type"], kPlainText);
    EXPECT_EQ(r["body"], "error");
  }
  EXPECT_EQ(Scalar("select count(*) from user"), "0");
  EXPECT_TRUE(endpoint_->Requests().empty());
  // Nor is the forged body logged: a signed message logged after it is
  // the only one there.
  Callback({{"type", "text"}, {"content", "signed-after-forged"}});
  ASSERT_TRUE(service_->Proc().WaitForOutput("signed-after-forged"));
  EXPECT_EQ(service_->Proc().Stdout().find("forged-phone"), std::string::npos);
}

TEST_F(WxOfficeTest, TextMessageBindsThePhone) {
  // Every text, an empty one included, replaces the user's phone.
  for (std::string phone : {"13800000000", "13900000000", ""}) {
    auto before = std::time(nullptr);
    auto r = Callback({{"type", "text"}, {"content", phone}, {"from", "oText1"}, {"to", "gh_acct"}});
    auto after = std::time(nullptr);
    ASSERT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["content_type"], kPlainText);
    std::string created = r["reply"]["fields"]["CreateTime"];
    EXPECT_GE(std::stoll(created), before);
    EXPECT_LE(std::stoll(created), after);
    EXPECT_EQ(r["body"],
              "<xml><ToUserName><![CDATA[oText1]]></ToUserName>"
              "<FromUserName><![CDATA[gh_acct]]></FromUserName><CreateTime>" +
                  created +
                  "</CreateTime><MsgType><![CDATA[text]]></MsgType>"
                  "<Content><![CDATA[" + kPhoneDone + "]]></Content></xml>");
    EXPECT_EQ(Scalar("select concat(count(*),'|',max(openid),'|',max(phone)) from user"),
              "1|oText1|" + phone);
  }
  // A phone longer than its column is refused by the database (strict mode).
  auto refused = Callback({{"type", "text"}, {"content", std::string(65, '1')}, {"from", "oText1"}});
  EXPECT_EQ(refused["status"], 200);
  EXPECT_EQ(refused["reply"]["fields"]["Content"], kPhoneFailed);
  std::string now = std::to_string(std::time(nullptr));
  Callback({{"type", "text"}, {"content", "13700000000"}, {"from", "oText2"}, {"to", "gh_acct"},
            {"timestamp", now}, {"msg_id", 42}});
  EXPECT_EQ(Scalar("select group_concat(openid,'=',phone order by openid) from user"),
            "oText1=,oText2=13700000000");
  EXPECT_TRUE(service_->Proc().WaitForOutput(
      "service.ReceiveMessage{WxMessageReq====} &{ToUserName:gh_acct FromUserName:oText2 "
      "CreateTime:" + now + " MsgType:text MsgId:42 Event: EventKey: Content:137****0000}"));
}

TEST_F(WxOfficeTest, PersonalDataMaskedInLogsUnlessFull) {
  const std::string openid = "oR8Xk1vT4mQ9zL2wB7nC5yH3dF6a";  // as the platform's: 28 characters
  auto options = ServiceUnderTest::Options{};
  options.extra_tables = "\n[log]\nlevel = \"info\"\nstdout = true\npersonal_data = \"full\"\n";
  ServiceUnderTest full(*db_, *sim_, options);
  for (const std::string& base : {service_->Base(), full.Base()}) {
    auto r = Callback({{"type", "text"}, {"content", "13912345678"}, {"from", openid}}, base);
    EXPECT_EQ(r["status"], 200);
  }
  ASSERT_TRUE(service_->Proc().WaitForOutput("FromUserName:oR8Xk1***"));
  std::string masked = service_->Proc().Stdout();
  EXPECT_NE(masked.find("Content:139****5678}"), std::string::npos);
  EXPECT_EQ(masked.find(openid), std::string::npos);
  EXPECT_EQ(masked.find("13912345678"), std::string::npos);

  ASSERT_TRUE(full.Proc().WaitForOutput("FromUserName:" + openid));
  EXPECT_NE(full.Proc().Stdout().find("Content:13912345678}"), std::string::npos);
  EXPECT_EQ(Scalar("select phone from user where openid='" + openid + "'"), "13912345678");
}

TEST_F(WxOfficeTest, BodiesAsTheyCome) {
  struct {
    std::string body;
    std::string phone;  // stored for oRaw; empty: 400 "error" and nothing stored
  } cases[] = {
      // Any root name; unknown elements ignored; text kept as it is.
      {"<message><Extra>1</Extra><FromUserName>oRaw</FromUserName><MsgType>text</MsgType>"
       "<Content> 1 &amp; 2 </Content></message>",
       " 1 & 2 "},
      {"<xml><FromUserName>oRaw</FromUserName><MsgType>text</MsgType><Content>  </Content></xml>", "  "},
      // A broken document or a value that does not read: what came before
      // is used, nothing after it.
      {"<xml><FromUserName>oRaw</FromUserName><MsgType>text</MsgType><Content>139</Content><MsgId>",
       "139"},
      {"<xml><FromUserName>oRaw</FromUserName><CreateTime>soon</CreateTime><MsgType>text</MsgType>"
       "<Content>139</Content></xml>",
       ""},
      {"not xml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    db_->Truncate();
    auto r = Callback({{"type", "text"}, {"body", c.body}});
    if (c.phone.empty()) {
      EXPECT_EQ(r["status"], 400);
      EXPECT_EQ(r["body"], "error");
      EXPECT_EQ(Scalar("select count(*) from user"), "0");
    } else {
      EXPECT_EQ(r["status"], 200);
      EXPECT_EQ(r["reply"]["fields"]["Content"], kPhoneDone);
      EXPECT_EQ(Scalar("select concat('[',phone,']') from user where openid='oRaw'"), "[" + c.phone + "]");
    }
  }
}

TEST_F(WxOfficeTest, ScanEventsReportTheUserToTheBindingEndpoint) {
  std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort()) + "/gone";
  db_->Admin().Query(
      "insert into sys_pasture_url (sys_name,pasture,url) values "
      "('zoo','7','" + endpoint_->Url("/first") + "'),"
      "('farm','12','" + endpoint_->Url("/farm12") + "'),"
      "('a','b','" + endpoint_->Url("/ab") + "'),"
      "('gone','1','" + unreachable + "')");
  struct {
    json order;      // the callback, besides its url and user
    unsigned answer;  // the endpoint's status
    std::string path;  // where the post went; empty: nowhere
    std::string userinfo;
    std::string content;  // the reply; empty: 400 "error"
  } cases[] = {
      {{{"type", "subscribe"}, {"scene", "farm.12"}}, 200, "/farm12", "farm.12", kBindingDone},
      {{{"type", "SCAN"}, {"scene", "farm.12"}}, 200, "/farm12", "farm.12", kBindingDone},
      // Only the text up to a second prefix is the key.
      {{{"type", "subscribe"}, {"event_key", "qrscene_farm.12qrscene_x"}}, 200, "/farm12", "farm.12",
       kBindingDone},
      {{{"type", "SCAN"}, {"scene", "a.b.c"}}, 200, "/ab", "a.b.c", kBindingDone},
      {{{"type", "SCAN"}, {"scene", "farm.12.<&>"}}, 200, "/farm12", R"(farm.12.\u003c\u0026\u003e)",
       kBindingDone},
      // Empty parts add no condition: the pasture alone, or the first row.
      {{{"type", "SCAN"}, {"scene", ".12"}}, 200, "/farm12", ".12", kBindingDone},
      {{{"type", "SCAN"}, {"scene", "."}}, 200, "/first", ".", kBindingDone},
      // Any answer is a success for the user.
      {{{"type", "SCAN"}, {"scene", "farm.12"}}, 404, "/farm12", "farm.12", kBindingDone},
      {{{"type", "SCAN"}, {"scene", "farm.13"}}, 200, "", "", kBindingFailed},
      {{{"type", "SCAN"}, {"scene", "gone.1"}}, 200, "", "", kBindingFailed},
      // A key that names no system and pasture.
      {{{"type", "SCAN"}, {"scene", "farm12"}}, 200, "", "", kBindingFailed},
      // A subscribe without the scene prefix is a plain follow; it and the
      // other events and kinds are not acted on.
      {{{"type", "subscribe"}}, 200, "", "", ""},
      {{{"type", "subscribe"}, {"event_key", "farm.12"}}, 200, "", "", ""},
      {{{"type", "unsubscribe"}}, 200, "", "", ""},
      {{{"type", "image"}}, 200, "", "", ""},
  };
  // Each case an event of its own second: one user's events of the same
  // second, kind and key are one event sent again.
  auto second = std::time(nullptr) - static_cast<std::time_t>(std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order.dump() + " answered " + std::to_string(c.answer));
    endpoint_->Clear();
    endpoint_->SetStatus(c.answer);
    json order = c.order;
    order["from"] = "oScan1";
    order["to"] = "gh_acct";
    order["timestamp"] = std::to_string(++second);
    auto r = Callback(order);
    if (c.content.empty()) {
      EXPECT_EQ(r["status"], 400);
      EXPECT_EQ(r["content_type"], kPlainText);
      EXPECT_EQ(r["body"], "error");
    } else {
      EXPECT_EQ(r["status"], 200);
      EXPECT_EQ(r["reply"]["fields"],
                json({{"ToUserName", "oScan1"}, {"FromUserName", "gh_acct"},
                      {"CreateTime", r["reply"]["fields"]["CreateTime"]}, {"MsgType", "text"},
                      {"Content", c.content}}));
    }
    auto posts = endpoint_->Requests();
    if (c.path.empty()) {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].path, c.path);
    EXPECT_EQ(posts[0].content_type, "application/json");
    EXPECT_EQ(posts[0].body, BindingBody("oScan1", c.userinfo));
  }
  EXPECT_EQ(Scalar("select count(*) from user"), "0");
}

// A callback counts only while its signed timestamp is recent, and each
// message is handled once: the platform's repeats and replays of a captured
// request get the first reply, and no second phone write or binding post.
TEST_F(WxOfficeTest, StaleRepeatedAndReplayedCallbacksAreNotHandledAgain) {
  db_->Admin().Query("insert into sys_pasture_url (sys_name,pasture,url) values ('farm','12','" +
                     endpoint_->Url("/farm12") + "')");
  auto now = std::time(nullptr);
  auto at = [&](std::time_t offset) { return std::to_string(now + offset); };
  // Outside the default 300 s, either way; a 2001 signature included.
  for (const std::string& stale : {std::string("1000000000"), at(-400), at(400), std::string("soon")}) {
    auto r = Callback({{"type", "text"}, {"content", "13900001111"}, {"from", "oStale"}, {"timestamp", stale}});
    EXPECT_EQ(r["status"], 400) << stale;
    EXPECT_EQ(r["body"], "error") << stale;
  }
  auto recent = Callback({{"type", "text"}, {"content", "13900002222"}, {"from", "oStale"}, {"timestamp", at(-200)}});
  EXPECT_EQ(recent["status"], 200);
  EXPECT_EQ(Scalar("select phone from user where openid='oStale'"), "13900002222");

  // The same message again (another signature, as the platform's repeat
  // or a replay with a fresh capture): the first reply, the phone kept.
  auto first = Callback({{"type", "text"}, {"content", "13800000001"}, {"from", "oOnce"}, {"msg_id", 7001}});
  ASSERT_EQ(first["status"], 200);
  auto again = Callback({{"type", "text"}, {"content", "13800000002"}, {"from", "oOnce"}, {"msg_id", 7001}});
  EXPECT_EQ(again["status"], 200);
  EXPECT_EQ(again["reply"]["fields"]["Content"], kPhoneDone);
  EXPECT_EQ(Scalar("select phone from user where openid='oOnce'"), "13800000001");

  // A captured signature with another body: refused, whatever it says.
  json signed_once = {{"timestamp", at(0)}, {"nonce", "20260001"}};
  json text = {{"type", "text"}, {"content", "13800000003"}, {"from", "oSig"}, {"msg_id", 7002}};
  text.update(signed_once);
  ASSERT_EQ(Callback(text)["status"], 200);
  json forged = {{"type", "text"}, {"content", "13800000004"}, {"from", "oVictim"}, {"msg_id", 7003}};
  forged.update(signed_once);
  auto r = Callback(forged);
  EXPECT_EQ(r["status"], 400);
  EXPECT_EQ(r["body"], "error");
  EXPECT_EQ(Scalar("select count(*) from user where openid='oVictim'"), "0");

  // A SCAN event sent again: one binding post, the same reply to both.
  json scan = {{"type", "SCAN"}, {"scene", "farm.12"}, {"from", "oScanOnce"}, {"timestamp", at(-1)}};
  auto scanned = Callback(scan);
  auto rescanned = Callback(scan);
  EXPECT_EQ(scanned["reply"]["fields"]["Content"], kBindingDone);
  EXPECT_EQ(rescanned["status"], 200);
  EXPECT_EQ(rescanned["reply"]["fields"]["Content"], kBindingDone);
  EXPECT_EQ(endpoint_->Requests().size(), 1u);
  EXPECT_EQ(Scalar("select count(*) from wx_callback_seen"), "4");
}

// Every instance sees what another handled: the table decides, not memory.
TEST_F(WxOfficeTest, AMessageHandledByOneInstanceIsNotHandledByAnother) {
  ServiceUnderTest other(*db_, *sim_);
  auto first = Callback({{"type", "text"}, {"content", "13800000005"}, {"from", "oTwo"}, {"msg_id", 7100}});
  ASSERT_EQ(first["status"], 200);
  auto repeat = Callback({{"type", "text"}, {"content", "13800000006"}, {"from", "oTwo"}, {"msg_id", 7100}},
                         other.Base());
  EXPECT_EQ(repeat["status"], 200);
  EXPECT_EQ(repeat["reply"]["fields"]["Content"], kPhoneDone);
  EXPECT_EQ(Scalar("select phone from user where openid='oTwo'"), "13800000005");
}

// In safe mode the platform always encrypts: a plain body is refused.
TEST_F(WxOfficeTest, SafeModeQueryWithAPlainBodyIsRefused) {
  auto r = Callback({{"type", "text"}, {"content", "13800000007"}, {"from", "oPlain"},
                     {"query", "?encrypt_type=aes"}});
  EXPECT_EQ(r["status"], 400);
  EXPECT_EQ(r["body"], "error");
  EXPECT_EQ(Scalar("select count(*) from user"), "0");
}

TEST_F(WxOfficeTest, DevEnvironmentPostsToItsFixedEndpoint) {
  db_->Admin().Query("insert into sys_pasture_url (sys_name,pasture,url) values ('farm','12','" +
                     endpoint_->Url("/farm12") + "')");
  ServiceUnderTest::Options options;
  options.extra_toml =
      "env = \"dev\"\ndev_binding_url = \"" + endpoint_->Url("/userwxopenid/binding") + "\"\n";
  ServiceUnderTest dev(*db_, *sim_, options);
  // No lookup is made: keys without a "." and keys of no row alike.
  for (std::string scene : {"farm12", "farm.12", "none.1"}) {
    endpoint_->Clear();
    auto r = Callback({{"type", "SCAN"}, {"scene", scene}, {"from", "oDev1"}}, dev.Base());
    EXPECT_EQ(r["reply"]["fields"]["Content"], kBindingDone) << scene;
    auto posts = endpoint_->Requests();
    ASSERT_EQ(posts.size(), 1u) << scene;
    EXPECT_EQ(posts[0].path, "/userwxopenid/binding");
    EXPECT_EQ(posts[0].content_type, "application/json");
    EXPECT_EQ(posts[0].body, BindingBody("oDev1", scene));
  }
}

TEST_F(WxOfficeTest, EncryptedReply) {
  auto before = std::time(nullptr);
  auto r = Callback({{"type", "text"}, {"content", "13800000000"}, {"from", "oAes1"},
                     {"to", "gh_acct"}, {"encrypt", "compat"}});
  auto after = std::time(nullptr);
  ASSERT_EQ(r["status"], 200) << r.dump();
  EXPECT_EQ(r["content_type"], kPlainText);
  std::string body = r["body"];
  EXPECT_TRUE(body.starts_with("<xml><Encrypt>")) << body;
  const auto& reply = r["reply"];
  EXPECT_EQ(reply["encrypted"], true);
  EXPECT_EQ(reply["signature_ok"], true);
  EXPECT_EQ(reply["appid"], sim_->Settings().appid);
  std::string random = reply["random"];
  EXPECT_EQ(random.size(), 16u);
  EXPECT_EQ(random.find_first_not_of(kAlnum), std::string::npos);
  std::string nonce = Between(body, "<Nonce>", "</Nonce>");
  EXPECT_EQ(nonce.size(), 6u);
  EXPECT_EQ(nonce.find_first_not_of(kAlnum), std::string::npos);
  auto timestamp = std::stoll(Between(body, "<TimeStamp>", "</TimeStamp>"));
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, after);
  std::string created = reply["fields"]["CreateTime"];
  EXPECT_EQ(reply["xml"], "<xml><ToUserName><![CDATA[oAes1]]></ToUserName>"
                          "<FromUserName><![CDATA[gh_acct]]></FromUserName><CreateTime>" +
                              created +
                              "</CreateTime><MsgType><![CDATA[text]]></MsgType>"
                              "<Content><![CDATA[" + kPhoneDone + "]]></Content></xml>");
  EXPECT_EQ(Scalar("select phone from user where openid='oAes1'"), "13800000000");

}

TEST_F(WxOfficeTest, SafeModeMessagesAreVerifiedAndDecrypted) {
  // A body of Encrypt alone: the message is read from its decryption.
  auto safe = Callback({{"type", "text"}, {"content", "13900000000"}, {"from", "oSafe1"}, {"encrypt", "safe"}});
  ASSERT_EQ(safe["status"], 200) << safe.dump();
  EXPECT_EQ(safe["reply"]["encrypted"], true);
  EXPECT_EQ(safe["reply"]["signature_ok"], true);
  EXPECT_EQ(Scalar("select phone from user where openid='oSafe1'"), "13900000000");

  struct {
    const char* name;
    json order;
  } refused[] = {
      {"bad msg_signature", {{"msg_signature", "0000000000000000000000000000000000000000"}}},
      {"another AppID", {{"encrypt_appid", "wx00000000000000ff"}}},
      {"compatible mode, bad msg_signature",
       {{"encrypt", "compat"}, {"msg_signature", "0000000000000000000000000000000000000000"}}},
  };
  for (const auto& c : refused) {
    json order = {{"type", "text"}, {"content", "13700000000"}, {"from", "oSafe2"}, {"encrypt", "safe"}};
    order.update(c.order);
    auto r = Callback(order);
    EXPECT_EQ(r["status"], 400) << c.name;
    EXPECT_EQ(r["body"], "error") << c.name;
  }
  EXPECT_EQ(Scalar("select count(*) from user where openid='oSafe2'"), "0");
}

TEST_F(WxOfficeTest, EmptyTokenRefusesEveryCallback) {
  // Anyone can sign with an empty token, as this simulator does.
  Simulator open_sim({.token = ""});
  ServiceUnderTest open(*db_, open_sim);
  EXPECT_TRUE(open.Proc().WaitForOutput("callbacks on /wx are refused until wx.token is set"));
  auto verify = open_sim.Callback({{"url", open.Base() + "/wx"}, {"type", "verify"}, {"echostr", "x"}});
  EXPECT_EQ(verify["status"], 200);
  EXPECT_EQ(verify["body"], "");
  auto text = open_sim.Callback({{"url", open.Base() + "/wx"}, {"type", "text"}, {"content", "1"}});
  EXPECT_EQ(text["status"], 400);
  EXPECT_EQ(text["body"], "error");
  EXPECT_EQ(Scalar("select count(*) from user"), "0");
}

TEST_F(WxOfficeTest, UnusableKeyRefusesEncryptedReplies) {
  ServiceUnderTest odd(*db_, *sim_, OtherWx(*sim_, "not-a-key", sim_->Base()));
  EXPECT_TRUE(odd.Proc().WaitForOutput("encrypted replies are refused"));
  auto refused = Callback({{"type", "text"}, {"content", "1"}, {"query", "?encrypt_type=aes"}}, odd.Base());
  EXPECT_EQ(refused["status"], 400);
  EXPECT_EQ(refused["body"], "error");
  // A reply in the clear is still made.
  auto clear = Callback({{"type", "text"}, {"content", "2"}}, odd.Base());
  EXPECT_EQ(clear["status"], 200);
  EXPECT_EQ(clear["reply"]["fields"]["Content"], kPhoneDone);
}

TEST_F(WxOfficeTest, QRCodeImageOfTheScene) {
  struct {
    std::string query;
    std::string scene;
  } cases[] = {{"?scene_str=farm.12", "farm.12"}, {"?scene_str=a%22b%5Cc", R"(a"b\c)"}, {"", ""}};
  for (const auto& [query, scene] : cases) {
    SCOPED_TRACE(query);
    sim_->Reset();
    auto r = HttpRequest("GET", service_->Base() + "/wx/code" + query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/jpg");

    auto created = sim_->Requests("/cgi-bin/qrcode/create");
    ASSERT_EQ(created.size(), 1u);
    auto document = json::parse(created[0]["body"].get<std::string>());  // valid JSON
    EXPECT_EQ(document["action_info"]["scene"]["scene_str"], scene);
    auto shown = sim_->Requests("/cgi-bin/showqrcode");
    ASSERT_EQ(shown.size(), 1u);
    std::string ticket = shown[0]["params"]["ticket"];
    EXPECT_FALSE(ticket.empty());
    // The very image the simulator serves for that ticket.
    auto direct = HttpRequest("GET", sim_->Base() + "/cgi-bin/showqrcode?" +
                                         shown[0]["query"].get<std::string>());
    EXPECT_TRUE(r.body.starts_with("\x89PNG\r\n"));
    EXPECT_EQ(r.body, direct.body);
  }
}

constexpr char kQRCodeFailed[] = "QR code unavailable";

// A failure is answered with one fixed text; its cause, which may name the
// platform's or an internal address, is logged.
TEST_F(WxOfficeTest, AFailedTicketOrImageIsAnswered400AndTheErrorLogged) {
  struct {
    Simulator::Fault fault;  // of /cgi-bin/qrcode/create, or of the image with path set
    std::string error;       // how the logged error begins
    size_t images_asked;
  } cases[] = {
      // No ticket: no image is asked for.
      {{.errcode = 48001}, "notice.CreateQRCode==: {\"errcode\":48001", 0},
      {{.status = 502}, "notice.CreateQRCode==: Status 502 Bad Gateway", 0},
      {{.body = "<html>busy</html>"}, "notice.CreateQRCode==: decode answer: invalid JSON", 0},
      {{.body = R"({"ticket":5,"url":"u"})"}, "service.CreateQRCode: the platform's answer holds no ticket", 0},
      // A ticket the image address does not know: its "ticket not found" page is no image.
      {{.body = R"({"expire_seconds":60,"ticket":"T1","url":"u"})"},
       "service.CreateQRCode: the QR image request answered status 404", 1},
      {{.path = "/cgi-bin/showqrcode", .status = 500}, "service.CreateQRCode: the QR image request answered status 500", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    sim_->Reset();
    if (c.fault.path.empty()) c.fault.path = "/cgi-bin/qrcode/create";
    sim_->Inject(c.fault);
    auto r = HttpRequest("GET", service_->Base() + "/wx/code?scene_str=farm.12");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("content-type"), kPlainText);
    EXPECT_EQ(r.body, kQRCodeFailed);
    EXPECT_EQ(sim_->Count("/cgi-bin/showqrcode"), c.images_asked);
    EXPECT_TRUE(service_->Proc().WaitForOutput("[ERROR] service.CreateQRCode. " + c.error));
  }
}

TEST_F(WxOfficeTest, AFailingTokenEndpointIsAnswered400AndNoImage) {
  // A service of its own: the suite's has a token cached already.
  ServiceUnderTest fresh(*db_, *sim_);
  sim_->Inject({.path = "/cgi-bin/token", .status = 503});
  auto r = HttpRequest("GET", fresh.Base() + "/wx/code?scene_str=farm.12");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Header("content-type"), kPlainText);
  EXPECT_EQ(r.body, kQRCodeFailed) << "no internal address";
  EXPECT_TRUE(fresh.Proc().WaitForOutput("notice.CreateQRCode==: GET " + sim_->Base() + "/cgi-bin/token RETURN 503"));
  EXPECT_EQ(sim_->Count("/cgi-bin/qrcode/create"), 0u);
  EXPECT_EQ(sim_->Count("/cgi-bin/showqrcode"), 0u);
}

TEST_F(WxOfficeTest, UnreachableImageAddress) {
  std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  ServiceUnderTest odd(*db_, *sim_, OtherWx(*sim_, sim_->Settings().encoding_aes_key, closed));
  auto r = HttpRequest("GET", odd.Base() + "/wx/code?scene_str=farm.12");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Header("content-type"), kPlainText);
  EXPECT_EQ(r.body, kQRCodeFailed);
  EXPECT_EQ(sim_->Count("/cgi-bin/qrcode/create"), 1u);
  EXPECT_TRUE(odd.Proc().WaitForOutput("[ERROR] service.CreateQRCode. pkg.http.HttpGet==: ")) << odd.Proc().Stdout();
}

// Anyone could spend the account's QR quota: each address gets
// [wx] code_per_minute codes a minute, then 429 with the wait.
TEST_F(WxOfficeTest, QRCodesPerAddressAndMinuteAreLimited) {
  const auto& wx = sim_->Settings();
  ServiceUnderTest::Options options;
  options.with_wx = false;
  options.extra_tables = "\n[wx]\nappid = \"" + wx.appid + "\"\nsecret = \"" + wx.secret + "\"\ntoken = \"" +
                         wx.token + "\"\napi_base = \"" + sim_->Base() + "\"\nmp_base = \"" + sim_->Base() +
                         "\"\ncode_per_minute = 3\n";
  ServiceUnderTest limited(*db_, *sim_, options);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HttpRequest("GET", limited.Base() + "/wx/code?scene_str=farm.12").status, 200) << i;
  }
  auto refused = HttpRequest("GET", limited.Base() + "/wx/code?scene_str=farm.12");
  EXPECT_EQ(refused.status, 429);
  int retry_after = std::stoi(refused.Header("retry-after").empty() ? "0" : refused.Header("retry-after"));
  EXPECT_GE(retry_after, 1);
  EXPECT_LE(retry_after, 60);
  EXPECT_EQ(sim_->Count("/cgi-bin/qrcode/create"), 3u) << "the refused one spent nothing";
  // By default 60 a minute: a burst of 60 is served, the next refused.
  ServiceUnderTest fresh(*db_, *sim_);
  int served = 0;
  for (int i = 0; i < 61; ++i) served += HttpRequest("GET", fresh.Base() + "/wx/code?scene_str=farm.1").status == 200;
  EXPECT_EQ(served, 60);
}

}  // namespace
}  // namespace wxnotice::tests
