#include "apiserver/handlers/wxoffice.h"

#include <charconv>
#include <chrono>

#include "middleware/notice/callback_crypto.h"
#include "middleware/notice/reply.h"
#include "pkg/log/log.h"
#include "pkg/util/time.h"

namespace wxnotice::apiserver::handlers {
namespace {

// Whether the query carries the platform's signature of timestamp and
// nonce with the callback token. With no token set nothing is accepted:
// anyone could sign with an empty one.
bool SignedByPlatform(const Context& c, const middleware::notice::OfficialAccount& account) {
  const std::string& token = account.Token();
  if (token.empty()) return false;
  std::string expected = middleware::notice::Signature({token, c.Query("timestamp"), c.Query("nonce")});
  return middleware::notice::SignatureMatches(expected, c.Query("signature"));
}

// Whether the signed timestamp lies within max_skew seconds of this
// service's clock (any, when max_skew is 0 or less): an old signature, from
// a proxy's log say, signs nothing any more.
bool Fresh(const std::string& timestamp, int64_t max_skew) {
  if (max_skew <= 0) return true;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), seconds);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size()) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    pkg::util::ClockNow().time_since_epoch()).count();
  return seconds >= now - max_skew && seconds <= now + max_skew;
}

// The message a callback carries: the body itself, or, when the body holds
// an Encrypt element (the account's compatible or safe mode), its
// decryption, which only a body signed by msg_signature and encrypted for
// this account's AppID gives. A signature without an Encrypt element
// signs nothing and is refused too.
pkg::util::Result<std::string> InboundMessage(const Context& c,
                                              const middleware::notice::OfficialAccount& account) {
  auto encrypt = middleware::notice::EncryptElement(c.Body());
  std::string msg_signature = c.Query("msg_signature");
  // The platform never sends a safe-mode callback in the clear.
  if (!encrypt && c.Query("encrypt_type") == "aes") {
    return pkg::util::Error("encrypt_type=aes without an Encrypt element");
  }
  if (!encrypt && msg_signature.empty()) return c.Body();
  if (!encrypt) return pkg::util::Error("msg_signature without an Encrypt element");
  if (!middleware::notice::MsgSignatureMatches(account.Token(), c.Query("timestamp"), c.Query("nonce"),
                                               *encrypt, msg_signature)) {
    return pkg::util::Error("msg_signature does not match");
  }
  auto key = middleware::notice::DecodeAESKey(account.EncodingAESKey());
  if (!key) return pkg::util::Error("wx.encoding_aes_key cannot decrypt messages");
  return middleware::notice::DecryptMessage(*key, *encrypt, account.AppID());
}

}  // namespace

void tokenAuth(Context& c, const service::Callback& callback) {
  if (SignedByPlatform(c, callback.Account())) c.String(200, c.Query("echostr"));
}

void wxMessage(Context& c, const service::Callback& callback, int64_t max_skew) {
  const auto& account = callback.Account();
  if (!SignedByPlatform(c, account)) return c.String(400, "error");
  if (!Fresh(c.Query("timestamp"), max_skew)) {
    pkg::log::Infof("wxMessage: refused: timestamp %s is more than %ds from this clock",
                    c.Query("timestamp"), max_skew);
    return c.String(400, "error");
  }
  pkg::log::Infof("se wxMessage { body}====== %s", c.Body());
  auto message = InboundMessage(c, account);
  if (!message) {
    pkg::log::Errorf("wxMessage.decrypt %v", message.Err());
    return c.String(400, "error");
  }
  auto received = callback.ReceiveMessageOnce(
      *message, c.Query("timestamp") + "|" + c.Query("nonce") + "|" + c.Query("signature"));
  // The user still gets the reply of a failed binding or phone number.
  if (received.err) pkg::log::Errorf("wxMessage: %v", *received.err);
  if (!received.reply) return c.String(400, "error");
  auto body = middleware::notice::ReplyBody(account, c.Query("encrypt_type"), *received.reply);
  if (!body) {
    pkg::log::Errorf("wxMessage.reply %v", body.Err());
    return c.String(400, "error");
  }
  // The XML reply goes as text, as the account's callbacks have always had it.
  c.Data(200, server::kTextContentType, *body);
}

void getCode(Context& c, const service::Callback& callback, PerMinuteLimit& limit) {
  // Each request spends the account's QR quota at the platform.
  if (int64_t wait = limit.Take(c.RemoteAddress())) {
    pkg::log::Infof("getCode: %s refused: more than its QR codes a minute", c.RemoteAddress());
    c.SetHeader("Retry-After", std::to_string(wait));
    return c.String(429, "too many QR code requests");
  }
  std::string sceneStr = c.Query("scene_str");
  pkg::log::Infof("ss getcode p sceneStr===== %s", sceneStr);
  auto image = callback.CreateQRCode(sceneStr);
  if (image.err) return c.String(400, kQRCodeFailed);  // the cause is logged
  c.Data(200, "image/jpg", image.body);
}

}  // namespace wxnotice::apiserver::handlers
