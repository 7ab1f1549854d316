// The callback path's messages: binding scans reported to the business
// systems, phone numbers stored from text messages, and the binding QR
// codes.
#include <nlohmann/json.hpp>

#include "apiserver/service/callback.h"
#include "apiserver/service/wx_message.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::service {

using middleware::notice::WxTextReply;
using model::http::WxMessageReq;
using pkg::util::Error;
using pkg::util::MaybeError;

namespace {

// The endpoint, or the error that kept it from being found.
std::pair<std::string, MaybeError> BindingEndpoint(const Callback& callback,
                                                   const std::vector<std::string>& parts) {
  // Callers pass at least two parts; the first is taken as the system name and the second as the
  // pasture.
  model::SysPastureUrl con;
  con.SysName = parts[0];
  con.Pasture = parts[1];
  auto found = callback.QuerySysPastureUrl(con);
  if (!found) {
    return {"", Error("service.ReceiveEvent.QuerySysPastureUrl{没有匹配的url}=====", found.Err())};
  }
  return {found->Url, std::nullopt};
}

// Each separator splits, and the text after the last is always added, so n separators give n+1
// parts: "qrscene_7" gives "" and "7".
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

// CreateTime is the current seconds since the epoch as text; Content starts empty for the caller
// to fill.
WxTextReply WxResponse(const std::string& from, const std::string& to) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      pkg::util::ClockNow().time_since_epoch());
  return WxTextReply{from, to, std::to_string(now.count()), "text", ""};
}

ReplyResult Callback::ReceiveMessage(const std::string& body) const {
  WxMessageReq msg;
  // A parse failure does not stop dispatch: whatever MsgType was read still picks the handler.
  MaybeError err = pkg::util::Wrap("service.ReceiveMessage.Unmarshal", ParseWxMessage(body, msg));
  // With any other MsgType the result is no reply and only the parse error, if any.
  ReplyResult result{std::nullopt, err};
  if (msg.MsgType == "text") {
    // The handler's result replaces the parse error.
    result = ReceiveText(msg);
  } else if (msg.MsgType == "event") {
    result = ReceiveEvent(msg);
  }
  pkg::log::Infof("service.ReceiveMessage{WxMessageReq====} %+v", &msg);
  return result;
}

ReplyResult Callback::ReceiveEvent(const WxMessageReq& msg) const {
  // Events other than a follow or a scan get no reply and no error.
  if (msg.Event != "subscribe" && msg.Event != "SCAN") return {};
  std::string key = msg.EventKey;
  if (msg.Event == "subscribe") {
    // "qrscene_farm.12" splits into "" and "farm.12", so the second piece is the scene.
    auto pieces = Split(key, "qrscene_");
    // A follow without a binding code carries no scene: nothing to act on.
    if (pieces.size() < 2) return {};
    key = pieces[1];
  }
  // "farm.12" gives "farm" and "12", the system and pasture for BindingEndpoint.
  auto parts = Split(key, ".");
  MaybeError err;
  // The posted body carries the whole scene key, not its split parts.
  std::string body = pkg::util::MarshalToString(model::http::BindingPost{msg.FromUserName, key});
  WxTextReply reply = WxResponse(msg.FromUserName, msg.ToUserName);

  std::string endpoint;
  // In the dev environment every scan goes to the one configured address, whatever the key holds.
  if (binding_.env == "dev") {
    endpoint = binding_.dev_binding_url;
  } else if (parts.size() < 2) {
    // A key that names no system and pasture cannot be bound anywhere.
    reply.Content = kBindingFailed;
    return {reply, Error("service.ReceiveEvent: the scene " + key + " names no system and pasture")};
  } else {
    // When the lookup fails the endpoint stays empty and err keeps the cause.
    std::tie(endpoint, err) = BindingEndpoint(*this, parts);
  }
  auto answer = pkg::http::HttpPost(endpoint, "application/json", body, account_.Timeouts());
  if (!answer) err = Error("service.ReceiveEvent-", answer.Err());
  // The reply reports success exactly when HttpPost returned no error.
  reply.Content = answer ? kBindingDone : kBindingFailed;
  return {reply, err};
}

ReplyResult Callback::ReceiveText(const WxMessageReq& msg) const {
  // The text itself is stored as the phone, as sent, under the sender's openid.
  auto err = InsertUser(msg.Content, msg.FromUserName);
  WxTextReply reply = WxResponse(msg.FromUserName, msg.ToUserName);
  reply.Content = err ? kPhoneFailed : kPhoneDone;
  return {reply, err};
}

pkg::http::Fetched Callback::CreateQRCode(const std::string& sceneID) const {
  // Every failure returns through this lambda, so the single log line after it covers all of them.
  auto fetched = [&]() -> pkg::http::Fetched {
    auto created = account_.CreateQRCode(sceneID);
    if (created.err) return {"", created.err};
    std::string ticket;
    try {
      // A parse exception is swallowed; it, a non-object answer and a missing or non-string ticket
      // all leave ticket empty.
      auto doc = nlohmann::json::parse(created.answer);
      if (doc.is_object()) {
        auto it = doc.find("ticket");
        if (it != doc.end() && it->is_string()) ticket = it->get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
    }
    if (ticket.empty()) return {"", Error("service.CreateQRCode: the platform's answer holds no ticket")};
    // The image is fetched with the ticket as a query parameter.
    auto image = pkg::http::HttpGet(account_.QRImageAddress(), {{"ticket", ticket}}, account_.Timeouts());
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
