/*
 * Builds platform-style callbacks for wxsim, sends them to a service and reports what came back.
 * SendCallback first checks the JSON order. It then signs a query string from the token, timestamp
 * and nonce, and builds the XML with MessageElements. In compat or safe mode it wraps the XML with
 * EncryptMessage and adds msg_signature. It sends the request with libcurl in Exchange and, for
 * message callbacks that got an HTTP status, parses the service's reply with ReadReply, verifying
 * and decrypting it when it is encrypted. Malformed orders raise BadCallbackSpec before any
 * request is made.
 */
#include "tools/wxsim/callback.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <set>

#include "tools/wxsim/crypto.h"

namespace wxnotice::tools::wxsim {
namespace {

using Json = nlohmann::ordered_json;

// Percent-encodes every byte except ASCII letters, digits and "-._~", with uppercase hex. For
// example, "a b+" becomes "a%20b%2B". Bytes are read as unsigned, so UTF-8 bytes above 0x7f are
// escaped too.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// A CDATA element as the platform writes them; "]]>" is split across two
// sections.
std::string CData(std::string_view name, std::string_view value) {
  std::string out = "<" + std::string(name) + "><![CDATA[";
  // Each "]]>" is cut after its "]]", the CDATA section is closed and a new one is opened, and the
  // ">" starts the next section. For example, "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>".
  for (size_t at; (at = value.find("]]>")) != std::string_view::npos;) {
    out.append(value.substr(0, at + 2));
    out += "]]><![CDATA[";
    value.remove_prefix(at + 2);
  }
  out.append(value);
  return out + "]]></" + std::string(name) + ">";
}

std::string Plain(std::string_view name, std::string_view value) {
  // The value is written without escaping, so it is meant only for numbers such as CreateTime and
  // MsgId.
  return "<" + std::string(name) + ">" + std::string(value) + "</" + std::string(name) + ">";
}

std::string RandomDigits() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  // Always nine digits, from 100000000 to 999999999. Each thread has its own engine, so concurrent
  // callbacks do not share generator state.
  return std::to_string(std::uniform_int_distribution<int64_t>(100000000, 999999999)(engine));
}

std::string Text(const nlohmann::json& order, const char* name, std::string fallback) {
  if (!order.contains(name)) return fallback;
  // An absent member gives the fallback, but a member that is present and not a string (including
  // null) is rejected rather than converted.
  if (!order[name].is_string()) throw BadCallbackSpec(std::string(name) + " must be a text");
  return order[name].get<std::string>();
}

// The elements of the message, without the root.
std::string MessageElements(const nlohmann::json& order, const std::string& type,
                            const std::string& from, const std::string& to,
                            const std::string& timestamp) {
  // The counter is shared by every callback in the process and is atomic, so concurrent callbacks
  // get distinct MsgIds. An explicit msg_id does not advance it.
  static std::atomic<int64_t> next_msg_id{24000000000000001};
  if (order.contains("msg_id") && !order["msg_id"].is_number_integer()) {
    throw BadCallbackSpec("msg_id must be an integer");
  }
  std::string msg_id = order.contains("msg_id") ? std::to_string(order["msg_id"].get<int64_t>())
                                               : std::to_string(next_msg_id++);
  std::string xml =
      CData("ToUserName", to) + CData("FromUserName", from) + Plain("CreateTime", timestamp);
  if (type == "text") {
    return xml + CData("MsgType", "text") + CData("Content", Text(order, "content", "")) +
           Plain("MsgId", msg_id);
  }
  if (type == "image") {
    // PicUrl and MediaId are random on each call, so two image callbacks never carry the same
    // media.
    return xml + CData("MsgType", "image") +
           CData("PicUrl", "http://mmbiz.qpic.cn/sim/" + RandomAlnum(16)) + Plain("MsgId", msg_id) +
           CData("MediaId", RandomAlnum(24));
  }
  // Every type left at this point is an event type, and its name becomes the Event value. "verify"
  // never reaches here, because SendCallback handles it before building a body.
  xml += CData("MsgType", "event") + CData("Event", type);
  std::string key;
  // event_key takes precedence over scene. scene gets the "qrscene_" prefix only for subscribe, so
  // scene "42" gives "qrscene_42" for subscribe and "42" for SCAN.
  if (order.contains("event_key")) {
    key = Text(order, "event_key", "");
  } else if (order.contains("scene")) {
    key = (type == "subscribe" ? "qrscene_" : "") + Text(order, "scene", "");
  } else if (type == "SCAN") {
    throw BadCallbackSpec("a SCAN event needs scene or event_key");
  }
  // An unsubscribe carries only an EventKey, even when a scene or event_key gave it a value, and
  // never a Ticket.
  if (type == "unsubscribe") return xml + CData("EventKey", key);
  if (key.empty()) return xml + CData("EventKey", "");  // a follow without a QR code
  return xml + CData("EventKey", key) +
         CData("Ticket",
               Text(order, "ticket", "gQH47joAAAAAAAAAASxodHRwOi8vd2VpeGluLnFxLmNvbS9xL3NpbQ=="));
}

struct HttpAnswer {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string error;
};

// Appends each chunk that libcurl delivers to the std::string given as WRITEDATA. Returning the
// full size tells libcurl that every byte was taken.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

HttpAnswer Exchange(const std::string& method, const std::string& url, const std::string& body) {
  HttpAnswer answer;
  // The handle and the header list are owned by unique_ptrs, so they are freed on every return
  // path, including the early return on a transport error.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/xml");
  list = curl_slist_append(list, "User-Agent: Mozilla/4.0");
  // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" on POST bodies and
  // waiting for an interim answer.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps libcurl's timeout handling from using signals, because callbacks may be sent
  // from several threads. NOPROXY "*" sends even loopback URLs directly, whatever proxy the
  // environment sets.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  // Only POST gets the header list and a body. A GET verification goes out with libcurl's default
  // headers.
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  // On a transport failure, status stays 0 and only error is set. SendCallback relies on status 0
  // to skip reading a reply.
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    return answer;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (type) answer.content_type = type;
  return answer;
}

// The text of an element: all its character data and CDATA sections.
std::string InnerText(const pugi::xml_node& node) {
  std::string text;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  return text;
}

Json Fields(const pugi::xml_node& root) {
  Json fields = Json::object();
  for (auto child : root.children()) {
    if (child.type() == pugi::node_element) fields[child.name()] = InnerText(child);
  }
  return fields;
}

// Reads an answer as the platform would: a passive reply, plain or in the
// encrypted envelope, which must verify and decrypt.
std::optional<Json> ReadReply(const std::string& body, const Settings& settings) {
  pugi::xml_document doc;
  // Returns no reply when the answer is not XML or has no root element, for example an empty body
  // or the plain text "success".
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  Json reply{{"root", root.name()}};
  if (!root.child("Encrypt")) {
    reply["encrypted"] = false;
    reply["xml"] = body;
    reply["fields"] = Fields(root);
    return reply;
  }
  reply["encrypted"] = true;
  std::string encrypt = InnerText(root.child("Encrypt"));
  // The expected msg_signature is the sorted SHA-1 of the token and the reply's TimeStamp, Nonce
  // and Encrypt. A mismatch is only recorded in signature_ok, and decryption is still tried.
  std::string expected = SortedSha1({settings.token, InnerText(root.child("TimeStamp")),
                                     InnerText(root.child("Nonce")), encrypt});
  reply["signature_ok"] = expected == InnerText(root.child("MsgSignature"));
  auto key = AesKey(settings.encoding_aes_key);
  if (!key) {
    reply["error"] = "the simulator's encoding_aes_key is not a valid key";
    return reply;
  }
  std::string error;
  auto plain = DecryptMessage(*key, encrypt, &error);
  if (!plain) {
    reply["error"] = error;
    return reply;
  }
  reply["random"] = plain->random;
  reply["appid"] = plain->appid;
  reply["xml"] = plain->message;
  pugi::xml_document inner;
  // When the decrypted message is not well-formed XML, the reply keeps xml and appid but has no
  // fields member.
  if (inner.load_buffer(plain->message.data(), plain->message.size())) {
    reply["fields"] = Fields(inner.document_element());
  }
  return reply;
}

}  // namespace

Json SendCallback(const nlohmann::json& order, const Settings& settings) {
  if (!order.is_object()) throw BadCallbackSpec("a callback is a JSON object");
  // Members are checked in order: url, type, encrypt, then encryption-only overrides. An order
  // that fails any check throws before a timestamp or nonce is generated or a request is sent.
  std::string url = Text(order, "url", "");
  if (url.empty()) throw BadCallbackSpec("url is required");
  std::string type = Text(order, "type", "text");
  static const std::set<std::string> kTypes = {"subscribe", "SCAN",  "unsubscribe",
                                               "text",      "image", "verify"};
  if (!kTypes.count(type)) throw BadCallbackSpec("unknown type " + type);
  std::string encrypt = Text(order, "encrypt", "none");
  if (encrypt != "none" && encrypt != "compat" && encrypt != "safe") {
    throw BadCallbackSpec("encrypt is none, compat or safe");
  }
  // An encryption override is meaningless without encryption, so it is rejected rather than
  // silently ignored.
  if (encrypt == "none" && (order.contains("msg_signature") || order.contains("encrypt_appid"))) {
    throw BadCallbackSpec("msg_signature and encrypt_appid need encrypt compat or safe");
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string timestamp = Text(order, "timestamp", std::to_string(now.count()));
  std::string nonce = Text(order, "nonce", RandomDigits());
  std::string from = Text(order, "from", "oSimUser0000000000000000001");
  std::string to = Text(order, "to", "gh_0123456789ab");
  // The default signature is computed from the timestamp and nonce that will actually be sent,
  // including overridden ones. An explicit signature replaces it as is.
  std::string signature = Text(order, "signature", SortedSha1({settings.token, timestamp, nonce}));

  std::string query = "signature=" + Escape(signature) + "&timestamp=" + Escape(timestamp) +
                      "&nonce=" + Escape(nonce);
  std::string method = "POST", body;
  if (type == "verify") {
    method = "GET";
    // The default echostr is two nine-digit numbers joined, so it is 18 digits. A verification has
    // no body and no openid.
    query += "&echostr=" + Escape(Text(order, "echostr", RandomDigits() + RandomDigits()));
  } else {
    query += "&openid=" + Escape(from);
    std::string elements = MessageElements(order, type, from, to, timestamp);
    body = "<xml>" + elements + "</xml>";
    if (encrypt != "none") {
      auto key = AesKey(settings.encoding_aes_key);
      if (!key) throw BadCallbackSpec("the simulator's encoding_aes_key is not a valid key");
      // The whole plain "<xml>…</xml>" document is encrypted, with encrypt_appid in place of the
      // simulator's AppID when it is given.
      std::string encrypted =
          EncryptMessage(*key, body, Text(order, "encrypt_appid", settings.appid));
      // In compat mode the plain elements stay next to Encrypt. In safe mode only ToUserName is
      // left in the clear.
      body = "<xml>" + (encrypt == "compat" ? elements : CData("ToUserName", to)) +
             CData("Encrypt", encrypted) + "</xml>";
      query += "&encrypt_type=aes&msg_signature=" +
               Escape(Text(order, "msg_signature",
                           SortedSha1({settings.token, timestamp, nonce, encrypted})));
    }
    // The body override is applied after encryption. The query therefore still carries the
    // msg_signature of the generated Encrypt, not of the body that is sent.
    if (order.contains("body")) body = Text(order, "body", "");
  }
  // Appends with "&" when the url already has a query, so a url such as "/wx?x=1" keeps its own
  // parameters.
  std::string full = url + (url.find('?') == std::string::npos ? "?" : "&") + query;

  HttpAnswer answer = Exchange(method, full, body);
  // The log shows the url without its query, so signatures and nonces stay out of the output.
  std::cout << "wxsim callback " << type << " -> " << method << " " << url.substr(0, url.find('?'))
            << ": " << (answer.error.empty() ? std::to_string(answer.status) : answer.error)
            << std::endl;
  Json result{{"status", answer.status},
              {"content_type", answer.content_type},
              {"body", answer.body},
              {"request", Json{{"method", method}, {"url", full}, {"body", body}}}};
  if (!answer.error.empty()) result["error"] = answer.error;
  // Replies are read only for message callbacks that got an HTTP status. A verification answer is
  // the echostr, not XML.
  if (type != "verify" && answer.status != 0) {
    if (auto reply = ReadReply(answer.body, settings)) result["reply"] = *reply;
  }
  return result;
}

}  // namespace wxnotice::tools::wxsim
