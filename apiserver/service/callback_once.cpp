// The callback path handles each of the platform's messages once, however
// often it comes: the platform repeats a callback it got no answer to, and
// a captured request can be sent again by anyone.
#include <chrono>
#include <thread>

#include "apiserver/service/callback.h"
#include "apiserver/service/callback_seen.h"
#include "apiserver/service/wx_message.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::service {

using model::http::WxMessageReq;
using pkg::util::Error;

namespace {

// How long a repeat waits for the reply of the first, still being handled
// (a binding post may take the outbound request limit; the platform gives
// up on an answer after 5 s and asks again).
constexpr auto kRepeatWait = std::chrono::seconds(4);
constexpr auto kRepeatPoll = std::chrono::milliseconds(100);

// What identifies a message: its MsgId, or for an event (which has none)
// its user, time, event and key. A message with neither is known by its
// signature alone.
std::string MessageKey(const WxMessageReq& msg, const std::string& signature_key) {
  if (msg.MsgId != 0) return "id:" + std::to_string(msg.MsgId);
  if (msg.MsgType == "event" && msg.CreateTime != 0) {
    return "event:" + msg.FromUserName + "|" + std::to_string(msg.CreateTime) + "|" + msg.Event +
           "|" + msg.EventKey;
  }
  return "sig:" + signature_key;
}

}  // namespace

int64_t CallbackMemorySeconds(const config::Config& conf) {
  int64_t skew = conf.Wx ? conf.Wx->MaxClockSkew : config::WxConfig{}.MaxClockSkew;
  return skew > 0 ? 2 * skew + 60 : 24 * 3600;
}

ReplyResult Callback::ReceiveMessageOnce(const std::string& body, const std::string& signature_key) const {
  if (!db_.DB) return ReceiveMessage(body);  // a server without storage
  WxMessageReq msg;
  (void)ParseWxMessage(body, msg);  // a body that does not read is refused by ReceiveMessage
  // Keys are cut to the column; a longer one can only come from a forged body.
  std::string message_key = MessageKey(msg, signature_key).substr(0, 191);
  auto claim = ClaimCallback(*db_.DB, message_key, signature_key.substr(0, 191));
  if (!claim) {
    pkg::log::Errorf("wxMessage: recording the callback: %v", claim.Err());
    return {};
  }
  auto reply_of = [&](const std::string& text) {
    auto reply = WxResponse(msg.FromUserName, msg.ToUserName);
    reply.Content = text;
    return ReplyResult{reply, std::nullopt};
  };
  switch (claim->kind) {
    case SeenCallback::Kind::kReplayed:
      pkg::log::Infof("wxMessage: refused: the signature came before with another message");
      return {};
    case SeenCallback::Kind::kRepeat: {
      auto until = std::chrono::steady_clock::now() + kRepeatWait;
      auto seen = *claim;
      while (seen.kind == SeenCallback::Kind::kRepeat && !seen.reply &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kRepeatPoll);
        auto found = FindCallback(*db_.DB, message_key);
        if (!found) break;
        seen = *found;
      }
      if (seen.reply) {
        pkg::log::Infof("wxMessage: a repeat of %s answered as the first", message_key);
        return reply_of(*seen.reply);
      }
      pkg::log::Infof("wxMessage: a repeat of %s while the first is handled: refused for now", message_key);
      return {};
    }
    case SeenCallback::Kind::kFirst:
      break;
  }
  auto result = ReceiveMessage(body);
  auto recorded = result.reply ? RecordCallbackReply(*db_.DB, claim->id, result.reply->Content)
                               : ForgetCallback(*db_.DB, claim->id);
  if (recorded) pkg::log::Errorf("wxMessage: recording the callback's outcome: %v", *recorded);
  return result;
}

}  // namespace wxnotice::apiserver::service
