// The callback path's messages: binding scans reported to the business
// systems, phone numbers stored from text messages, and the binding QR
// codes.
#include <charconv>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "apiserver/service/service.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::service {

using middleware::notice::WxTextReply;
using model::http::WxMessageReq;
using pkg::util::Error;
using pkg::util::MaybeError;

namespace {

// All character data of an element, CDATA sections included.
std::string TextOf(const pugi::xml_node& element) {
  std::string text;
  for (auto child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

MaybeError ReadInteger(const std::string& text, const char* name, int64_t& out) {
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) {
    out = 0;
    return std::nullopt;
  }
  std::string_view digits(text.data() + first, last - first + 1);
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Error(std::string("element ") + name + ": invalid integer " + std::string(digits));
  }
  return std::nullopt;
}

// The endpoint, or the error that kept it from being found.
std::pair<std::string, MaybeError> BindingEndpoint(const Service& service,
                                                   const std::vector<std::string>& parts) {
  model::SysPastureUrl con;
  con.SysName = parts[0];
  con.Pasture = parts[1];
  auto found = service.QuerySysPastureUrl(con);
  if (!found) {
    return {"", Error("service.ReceiveEvent.QuerySysPastureUrl{没有匹配的url}=====", found.Err())};
  }
  return {found->Url, std::nullopt};
}

std::vector<std::string> Split(const std::string& text, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

// Reads the elements of the root (whatever its name) into msg, in document
// order. A value that does not read, or broken XML, ends the reading: the
// elements read before stay in msg.
MaybeError ParseWxMessage(const std::string& body, WxMessageReq& msg) {
  pugi::xml_document doc;
  // Text of blanks alone is a value too (a phone of "  " is stored as sent).
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                pugi::encoding_utf8);
  pugi::xml_node root = doc.first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  for (pugi::xml_node element : root.children()) {
    if (element.type() != pugi::node_element) continue;
    MaybeError failure;
    pkg::util::ForEachField(msg, [&](const auto& field, auto& value) {
      if (field.name != element.name()) return;
      using T = std::decay_t<decltype(value)>;
      if constexpr (std::is_same_v<T, int64_t>) {
        failure = ReadInteger(TextOf(element), field.name.data(), value);
      } else {
        value = TextOf(element);
      }
    });
    if (failure) return failure;
  }
  if (!parsed) return Error(std::string("XML syntax error: ") + parsed.description());
  return std::nullopt;
}

WxTextReply WxResponse(const std::string& from, const std::string& to) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      pkg::util::ClockNow().time_since_epoch());
  return WxTextReply{from, to, std::to_string(now.count()), "text", ""};
}

ReplyResult Service::ReceiveMessage(const std::string& body) const {
  WxMessageReq msg;
  MaybeError err = pkg::util::Wrap("service.ReceiveMessage.Unmarshal", ParseWxMessage(body, msg));
  ReplyResult result{std::nullopt, err};
  if (msg.MsgType == "text") {
    result = ReceiveText(msg);
  } else if (msg.MsgType == "event") {
    result = ReceiveEvent(msg);
  }
  pkg::log::Infof("service.ReceiveMessage{WxMessageReq====} %+v", &msg);
  return result;
}

ReplyResult Service::ReceiveEvent(const WxMessageReq& msg) const {
  if (msg.Event != "subscribe" && msg.Event != "SCAN") return {};
  std::string key = msg.EventKey;
  if (msg.Event == "subscribe") {
    auto pieces = Split(key, "qrscene_");
    // A follow without a binding code carries no scene: nothing to act on.
    if (pieces.size() < 2) return {};
    key = pieces[1];
  }
  auto parts = Split(key, ".");
  MaybeError err;
  std::string body = pkg::util::MarshalToString(model::http::BindingPost{msg.FromUserName, key});
  WxTextReply reply = WxResponse(msg.FromUserName, msg.ToUserName);

  std::string endpoint;
  if (Con->Env == "dev") {
    endpoint = Con->DevBindingUrl;
  } else if (parts.size() < 2) {
    // A key that names no system and pasture cannot be bound anywhere.
    reply.Content = kBindingFailed;
    return {reply, Error("service.ReceiveEvent: the scene " + key + " names no system and pasture")};
  } else {
    std::tie(endpoint, err) = BindingEndpoint(*this, parts);
  }
  auto answer = pkg::http::HttpPost(endpoint, "application/json", body, Acc->Timeouts());
  if (!answer) err = Error("service.ReceiveEvent-", answer.Err());
  reply.Content = answer ? kBindingDone : kBindingFailed;
  return {reply, err};
}

ReplyResult Service::ReceiveText(const WxMessageReq& msg) const {
  auto err = InsertUser(msg.Content, msg.FromUserName);
  WxTextReply reply = WxResponse(msg.FromUserName, msg.ToUserName);
  reply.Content = err ? kPhoneFailed : kPhoneDone;
  return {reply, err};
}

pkg::http::Fetched Service::CreateQRCode(const std::string& sceneID) const {
  auto fetched = [&]() -> pkg::http::Fetched {
    auto created = Acc->CreateQRCode(sceneID);
    if (created.err) return {"", created.err};
    std::string ticket;
    try {
      auto doc = nlohmann::json::parse(created.answer);
      if (doc.is_object()) {
        auto it = doc.find("ticket");
        if (it != doc.end() && it->is_string()) ticket = it->get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
    }
    if (ticket.empty()) return {"", Error("service.CreateQRCode: the platform's answer holds no ticket")};
    auto image = pkg::http::HttpGet(Acc->QRImageAddress(), {{"ticket", ticket}}, Acc->Timeouts());
    // Anything but the image itself (a "ticket not found" page) is a failure.
    if (!image.err && image.status != 200) {
      image.err = Error("service.CreateQRCode: the QR image request answered status " +
                        std::to_string(image.status));
    }
    return image;
  }();
  if (fetched.err) pkg::log::Errorf("service.CreateQRCode. %v", *fetched.err);
  return fetched;
}

}  // namespace wxnotice::apiserver::service
