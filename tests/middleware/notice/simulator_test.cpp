// The platform simulator is the oracle of the callback tests, so its
// signatures and encryption are checked here against a second, independent
// reading of the scheme.
#include "tests/support/simulator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <pugixml.hpp>

#include "middleware/notice/callback_crypto.h"
#include "tests/support/http_client.h"

namespace wxnotice::tests {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;

// Computes the signature independently: sort the parts as byte strings, join them, take SHA-1 and
// write it as lowercase hex.
std::string Sha1Of(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const auto& p : parts) joined += p;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // 40 hex digits plus the terminator snprintf writes; each call writes two digits over the
  // previous call's terminator.
  char hex[2 * SHA_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

std::string FromBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative count means the input was not Base64 and fails the test.
  EXPECT_GE(n, 0);
  // The decoder counts each trailing '=' as a zero byte, so those bytes are dropped from the
  // length.
  out.resize(static_cast<size_t>(std::max(n, 0)) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

std::string ToBase64(const std::string& data) {
  // Four characters for every started three bytes, plus one for the terminator EVP_EncodeBlock
  // writes.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // n excludes that terminator.
  out.resize(static_cast<size_t>(n));
  return out;
}

// AES-256-CBC without cipher padding, IV = first 16 key bytes.
std::string Aes(const std::string& key, const std::string& in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // The last argument picks the direction: true encrypts, false decrypts.
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k, encrypt);
  // Cipher padding is off because Seal and Open add and strip their own, in 32-byte blocks rather
  // than AES's 16.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The three parts of a decrypted message: 16 random bytes, the XML, and the trailing AppID.
struct Opened {
  std::string random, xml, appid;
};

// Decrypts, strips the padding named by the last byte, then cuts the XML out using the big-endian
// length in bytes 16 to 19.
Opened Open(const std::string& key, const std::string& encrypted) {
  std::string plain = Aes(key, FromBase64(encrypted), false);
  size_t pad = static_cast<unsigned char>(plain.back());
  // Padding fills up to a multiple of 32, so it is always between 1 and 32 bytes.
  EXPECT_TRUE(pad >= 1 && pad <= 32) << pad;
  plain.resize(plain.size() - pad);
  uint32_t len = 0;
  for (int i = 16; i < 20; ++i) len = len << 8 | static_cast<unsigned char>(plain[i]);
  // Whatever follows the XML is taken as the AppID.
  return {plain.substr(0, 16), plain.substr(20, len), plain.substr(20 + len)};
}

// Builds a message in the scheme's layout with fixed random bytes, so sealing the same XML always
// gives the same ciphertext.
std::string Seal(const std::string& key, const std::string& xml, const std::string& appid) {
  std::string plain = "0123456789abcdef";
  // The length goes out as four big-endian bytes; a 300-byte XML gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8)
    plain += static_cast<char>(xml.size() >> shift & 0xff);
  plain += xml + appid;
  // A message that already fills whole blocks still gets 32 padding bytes, so the last byte is
  // never zero.
  size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));
  return ToBase64(Aes(key, plain, true));
}

// Maps each child of the root element to its text, and a repeated name keeps its last value.
std::map<std::string, std::string> Elements(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  std::map<std::string, std::string> out;
  for (auto child : doc.document_element().children()) out[child.name()] = child.text().get();
  return out;
}

// Accepts one request on a loopback port, answers it with a fixed body and
// keeps the request for the test.
class OneShotServer {
 public:
  // The listener is bound to a port the OS picks before the thread starts, so Url() works as soon
  // as the constructor returns. A client that connects early waits in the backlog.
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      beast::flat_buffer buffer;
      beast::error_code ec;
      // Read and write errors go into ec unchecked, so the fixed answer is written whatever the
      // read produced.
      bhttp::read(socket, buffer, request_, ec);
      // 11 selects HTTP/1.1.
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = answer_;
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  // The destructor waits until the single request has been accepted and answered.
  ~OneShotServer() { Join(); }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/wx";
  }
  // The request, once it has been answered.
  const bhttp::request<bhttp::string_body>& Request() {
    Join();
    return request_;
  }
  // Splits the target's query string into decoded name-value pairs. A pair without '=' gets an
  // empty value, and a later duplicate name overwrites an earlier one.
  std::map<std::string, std::string> Query() {
    std::string target(Request().target());
    auto q = target.find('?');
    std::map<std::string, std::string> out;
    if (q == std::string::npos) return out;
    std::string rest = target.substr(q + 1);
    size_t at = 0;
    // After a trailing '&', at equals rest.size(), which yields one last empty pair.
    while (at <= rest.size()) {
      size_t amp = rest.find('&', at);
      std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      auto eq = pair.find('=');
      out[pair.substr(0, eq)] = Unescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    return out;
  }

 private:
  // Decodes %XX escapes only; '+' is kept as it is.
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // A '%' without two characters after it is copied literally.
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string answer_;
  // io_ is declared before acceptor_, which is built on it, because members are initialised in
  // declaration order.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  bhttp::request<bhttp::string_body> request_;
  std::thread thread_;
};

class SimulatorTest : public ::testing::Test {
 protected:
  // One simulator serves the suite and is reset before each test.
  static void SetUpTestSuite() { sim_ = new Simulator(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { sim_->Reset(); }
  // A 43-character key needs one '=' to complete the last Base64 group. 44 characters decode to 33
  // bytes, less one for the '=', which leaves a 32-byte AES-256 key.
  static std::string Key() { return FromBase64(sim_->Settings().encoding_aes_key + "="); }

  static Simulator* sim_;
};

Simulator* SimulatorTest::sim_ = nullptr;

TEST_F(SimulatorTest, SendsSignedPlainCallbacks) {
  const std::string reply =
      "<xml><ToUserName><![CDATA[oU]]></ToUserName><Content><![CDATA[ok]]></Content></xml>";
  // The cases show how an order becomes XML. A subscribe scene gains the qrscene_ prefix and a
  // SCAN scene does not; an explicit event_key is used as given; text holding ']]>' must survive
  // the CDATA split.
  struct {
    nlohmann::json message;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{{"type", "subscribe"}, {"scene", "farm.12"}},
       {{"MsgType", "event"}, {"Event", "subscribe"}, {"EventKey", "qrscene_farm.12"}}},
      {{{"type", "SCAN"}, {"scene", "farm.12"}},
       {{"MsgType", "event"}, {"Event", "SCAN"}, {"EventKey", "farm.12"}}},
      {{{"type", "subscribe"}, {"event_key", ""}},
       {{"MsgType", "event"}, {"Event", "subscribe"}, {"EventKey", ""}}},
      {{{"type", "unsubscribe"}}, {{"MsgType", "event"}, {"Event", "unsubscribe"}}},
      {{{"type", "text"}, {"content", "13800000000]]>x"}},
       {{"MsgType", "text"}, {"Content", "13800000000]]>x"}}},
      {{{"type", "image"}}, {{"MsgType", "image"}}},
  };
  // Each case needs a fresh server, since one serves a single request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    OneShotServer service(reply);
    c.message["url"] = service.Url();
    c.message["from"] = "oUser1";
    c.message["to"] = "gh_account";
    auto result = sim_->Callback(c.message);

    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(result["body"], reply);
    EXPECT_EQ(result["reply"]["encrypted"], false);
    EXPECT_EQ(result["reply"]["fields"]["Content"], "ok");

    // Message callbacks are POSTs; the verification below is a GET.
    EXPECT_EQ(service.Request().method(), bhttp::verb::post);
    auto query = service.Query();
    // The plain signature covers only the token, timestamp and nonce.
    EXPECT_EQ(query["signature"],
              Sha1Of({sim_->Settings().token, query["timestamp"], query["nonce"]}));
    EXPECT_EQ(query["openid"], "oUser1");
    EXPECT_EQ(query.count("encrypt_type"), 0u);
    auto elements = Elements(service.Request().body());
    EXPECT_EQ(elements["ToUserName"], "gh_account");
    EXPECT_EQ(elements["FromUserName"], "oUser1");
    EXPECT_EQ(elements["CreateTime"], query["timestamp"]);
    for (const auto& [name, value] : c.want) {
      if (name == "Content") {  // split CDATA: read all sections
        // Elements reads an element's text through text(), which returns one section, while
        // content holding ']]>' spans several; so all the children are joined here.
        pugi::xml_document doc;
        doc.load_string(service.Request().body().c_str());
        std::string text;
        for (auto part : doc.document_element().child("Content").children()) text += part.value();
        EXPECT_EQ(text, value);
      } else {
        EXPECT_EQ(elements[name], value) << name;
      }
    }
  }
}

TEST_F(SimulatorTest, EncryptsCallbacksAndChecksEncryptedReplies) {
  const auto& settings = sim_->Settings();
  // The service's reply, sealed with the simulator's key and AppID, then wrapped in an envelope
  // with a fixed timestamp and nonce.
  const std::string inner =
      "<xml><ToUserName><![CDATA[oUser1]]></ToUserName><Content><![CDATA[bound]]></Content></xml>";
  std::string encrypted = Seal(Key(), inner, settings.appid);
  auto envelope = [&](const std::string& signature) {
    return "<xml><Encrypt>" + encrypted + "</Encrypt><MsgSignature>" + signature +
           "</MsgSignature><TimeStamp>1700000000</TimeStamp><Nonce>abc123</Nonce></xml>";
  };
  // The correct reply signature. The third case sends 40 zeros instead, to check that the
  // simulator flags a bad one.
  const std::string good = Sha1Of({settings.token, "1700000000", "abc123", encrypted});
  struct {
    std::string mode;
    std::string signature;
  } cases[] = {{"compat", good}, {"safe", good}, {"compat", std::string(40, '0')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.signature);
    OneShotServer service(envelope(c.signature));
    auto result = sim_->Callback({{"url", service.Url()},
                                  {"type", "text"},
                                  {"content", "13800000000"},
                                  {"from", "oUser1"},
                                  {"encrypt", c.mode}});

    auto query = service.Query();
    EXPECT_EQ(query["encrypt_type"], "aes");
    EXPECT_EQ(query["signature"], Sha1Of({settings.token, query["timestamp"], query["nonce"]}));
    auto elements = Elements(service.Request().body());
    // msg_signature adds the Encrypt text to the three parts of the plain signature.
    EXPECT_EQ(query["msg_signature"],
              Sha1Of({settings.token, query["timestamp"], query["nonce"], elements["Encrypt"]}));
    Opened opened = Open(Key(), elements["Encrypt"]);
    EXPECT_EQ(opened.random.size(), 16u);
    EXPECT_EQ(opened.appid, settings.appid);
    EXPECT_EQ(Elements(opened.xml)["Content"], "13800000000");
    EXPECT_EQ(elements.count("Content"), c.mode == "compat" ? 1u : 0u);

    EXPECT_EQ(result["reply"]["encrypted"], true);
    // The reply is decrypted and reported even when its signature is wrong; only signature_ok
    // changes.
    EXPECT_EQ(result["reply"]["signature_ok"], c.signature == good);
    EXPECT_EQ(result["reply"]["appid"], settings.appid);
    EXPECT_EQ(result["reply"]["xml"], inner);
    EXPECT_EQ(result["reply"]["fields"]["Content"], "bound");
  }
}

// A safe-mode callback read as the service reads it: the body holds
// ToUserName and Encrypt alone, and DecryptMessage gives back the message
// that the order describes.
TEST_F(SimulatorTest, SafeModeBodyDecryptsToTheMessage) {
  namespace notice = middleware::notice;
  const auto& settings = sim_->Settings();
  const std::string other_appid = "wx00000000000000ff";
  const std::string forged(40, '0');
  struct {
    nlohmann::json order;
    std::map<std::string, std::string> want;  // elements of the decrypted message
    bool signature_ok;
    std::string appid;  // the AppID it decrypts for
  } cases[] = {
      {{{"type", "text"}, {"content", "绑定 13800000000 & <ok>"}},
       {{"MsgType", "text"}, {"Content", "绑定 13800000000 & <ok>"}},
       true,
       settings.appid},
      {{{"type", "subscribe"}, {"scene", "farm.12"}},
       {{"MsgType", "event"}, {"Event", "subscribe"}, {"EventKey", "qrscene_farm.12"}},
       true,
       settings.appid},
      {{{"type", "text"}, {"content", "1"}, {"msg_signature", forged}}, {{"Content", "1"}}, false,
       settings.appid},
      {{{"type", "text"}, {"content", "1"}, {"encrypt_appid", other_appid}}, {{"Content", "1"}}, true,
       other_appid},
  };
  // Here the service's own functions decode the key and read the body, rather than this file's
  // helpers.
  auto key = notice::DecodeAESKey(settings.encoding_aes_key);
  ASSERT_TRUE(key);
  for (auto& c : cases) {
    SCOPED_TRACE(c.order.dump());
    OneShotServer service("success");
    c.order["url"] = service.Url();
    c.order["from"] = "oUser1";
    c.order["to"] = "gh_account";
    c.order["encrypt"] = "safe";
    auto result = sim_->Callback(c.order);
    EXPECT_EQ(result["status"], 200);

    // Request() joins the server thread, so the body is complete when it is read.
    const std::string& body = service.Request().body();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(body.c_str())) << body;
    std::vector<std::string> names;
    for (auto child : doc.document_element().children()) names.push_back(child.name());
    // The safe-mode body holds exactly these two children, in this order.
    EXPECT_EQ(names, (std::vector<std::string>{"ToUserName", "Encrypt"})) << body;
    EXPECT_EQ(Elements(body)["ToUserName"], "gh_account");

    auto query = service.Query();
    EXPECT_EQ(query["encrypt_type"], "aes");
    EXPECT_EQ(query["signature"], Sha1Of({settings.token, query["timestamp"], query["nonce"]}));
    auto encrypt = notice::EncryptElement(body);
    ASSERT_TRUE(encrypt.Ok()) << encrypt.Err().Text();
    EXPECT_EQ(notice::MsgSignatureMatches(settings.token, query["timestamp"], query["nonce"],
                                          *encrypt, query["msg_signature"]),
              c.signature_ok);
    if (!c.signature_ok) {
      EXPECT_EQ(query["msg_signature"], forged);
    }

    // DecryptMessage checks the trailing AppID. A message sealed for another AppID fails with the
    // configured one and opens with its own.
    EXPECT_EQ(notice::DecryptMessage(*key, *encrypt, settings.appid).Ok(), c.appid == settings.appid);
    auto xml = notice::DecryptMessage(*key, *encrypt, c.appid);
    ASSERT_TRUE(xml.Ok()) << xml.Err().Text();
    auto inner = Elements(*xml);
    EXPECT_EQ(inner["ToUserName"], "gh_account");
    EXPECT_EQ(inner["FromUserName"], "oUser1");
    EXPECT_EQ(inner["CreateTime"], query["timestamp"]);
    for (const auto& [name, value] : c.want) EXPECT_EQ(inner[name], value) << name;
  }
  // The forgery options belong to encrypted callbacks only.
  for (const char* option : {"msg_signature", "encrypt_appid"}) {
    // Without encrypt set, either forgery option makes Callback throw.
    EXPECT_THROW(sim_->Callback({{"url", "http://127.0.0.1:9/wx"}, {option, "x"}}), std::runtime_error)
        << option;
  }
}

TEST_F(SimulatorTest, VerificationIsASignedGet) {
  OneShotServer service("a%d");
  // The result body is the service's fixed answer, which here equals echostr.
  auto result = sim_->Callback({{"url", service.Url()}, {"type", "verify"}, {"echostr", "a%d"}});
  EXPECT_EQ(service.Request().method(), bhttp::verb::get);
  auto query = service.Query();
  EXPECT_EQ(query["echostr"], "a%d");
  EXPECT_EQ(query["signature"],
            Sha1Of({sim_->Settings().token, query["timestamp"], query["nonce"]}));
  EXPECT_EQ(result["body"], "a%d");

  OneShotServer forged("");
  // A signature given in the order is sent unchanged, which lets callback tests supply forged
  // ones.
  sim_->Callback({{"url", forged.Url()}, {"type", "text"}, {"signature", "bad"}});
  EXPECT_EQ(forged.Query()["signature"], "bad");
}

// Fixed answers for a wrong appid or secret, a missing grant_type, a missing or unknown token, a
// bad body and the wrong method. All come with HTTP 200 except the unknown QR ticket.
TEST_F(SimulatorTest, AnswersAsThePlatform) {
  const auto& s = sim_->Settings();
  const std::string base = sim_->Base();
  auto token_of = [&] {
    auto answer =
        HttpRequest("GET", base + "/cgi-bin/token?grant_type=client_credential&appid=" + s.appid +
                               "&secret=" + s.secret);
    return nlohmann::json::parse(answer.body).value("access_token", "");
  };
  std::string token = token_of();
  ASSERT_FALSE(token.empty());
  const std::string send = base + "/cgi-bin/message/template/send?access_token=";
  struct {
    std::string method, url, body;
    long status;
    std::string want;  // the answer, or its beginning
  } cases[] = {
      {"GET", base + "/cgi-bin/token?grant_type=client_credential&appid=wxother&secret=" + s.secret,
       "", 200, R"({"errcode":40013,"errmsg":"invalid appid"})"},
      {"GET", base + "/cgi-bin/token?grant_type=client_credential&appid=" + s.appid + "&secret=x",
       "", 200, R"({"errcode":40125,"errmsg":"invalid appsecret"})"},
      {"GET", base + "/cgi-bin/token?appid=" + s.appid + "&secret=" + s.secret, "", 200,
       R"({"errcode":40002,"errmsg":"invalid grant_type"})"},
      {"POST", base + "/cgi-bin/message/template/send", "{}", 200,
       R"({"errcode":41001,"errmsg":"access_token missing"})"},
      {"POST", send + "unknown", R"({"touser":"o","template_id":"t"})", 200,
       R"({"errcode":40001,"errmsg":"invalid credential, access_token is invalid or not latest"})"},
      {"POST", send + token, R"({"template_id":"t"})", 200,
       R"({"errcode":47001,"errmsg":"data format error"})"},
      {"POST", send + token, "not json", 200, R"({"errcode":47001,"errmsg":"data format error"})"},
      {"GET", send + token, "", 200, R"({"errcode":43002,"errmsg":"require POST method"})"},
      {"POST", send + token, R"({"touser":"o","template_id":"t"})", 200,
       R"({"errcode":0,"errmsg":"ok","msgid":)"},
      {"GET", base + "/cgi-bin/showqrcode?ticket=unknown", "", 404, "ticket not found"},
  };
  for (const auto& c : cases) {
    auto answer = HttpRequest(c.method, c.url, c.body);
    EXPECT_EQ(answer.status, c.status) << c.url;
    // rfind at position 0 is a prefix check, needed because the msgid in a successful answer
    // varies.
    EXPECT_EQ(answer.body.rfind(c.want, 0), 0u) << c.url << " -> " << answer.body;
  }
  // The fetch above plus the three token cases make four calls.
  EXPECT_EQ(sim_->Count("/cgi-bin/token"), 4u);

  // Revoking invalidates the token fetched above, so the same send now answers 40001.
  sim_->RevokeTokens();
  auto revoked = HttpRequest("POST", send + token, R"({"touser":"o","template_id":"t"})");
  EXPECT_NE(revoked.body.find("40001"), std::string::npos) << revoked.body;
}

}  // namespace
}  // namespace wxnotice::tests
