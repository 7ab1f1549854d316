#include "apiserver/server/wxoffice.h"

#include "middleware/notice/callback_crypto.h"
#include "middleware/notice/reply.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::server {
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

}  // namespace

void tokenAuth(Context& c, service::Service& s) {
  if (SignedByPlatform(c, *s.Acc)) c.String(200, c.Query("echostr"));
}

void wxMessage(Context& c, service::Service& s) {
  if (!SignedByPlatform(c, *s.Acc)) return c.String(400, "error");
  pkg::log::Infof("se wxMessage { body}====== %s", c.Body());
  auto received = s.ReceiveMessage(c.Body());
  if (!received.reply) return c.String(400, "error");
  auto body = middleware::notice::ReplyBody(*s.Acc, c.Query("encrypt_type"),
                                            *received.reply);
  if (!body) {
    pkg::log::Errorf("wxMessage.reply %v", body.Err());
    return c.String(400, "error");
  }
  // No content type: the server's sniffing gives the XML "text/plain".
  c.Status(200);
  c.Writer().Write(*body);
}

void getCode(Context& c, service::Service& s) {
  std::string sceneStr = c.Query("scene_str");
  pkg::log::Infof("ss getcode p sceneStr===== %s", sceneStr);
  auto image = s.CreateQRCode(sceneStr);
  if (image.err) return c.String(400, image.err->Text());
  c.Data(200, "image/jpg", image.body);
}

}  // namespace wxnotice::apiserver::server
