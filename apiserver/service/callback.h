#pragma once

#include <optional>
#include <string>

#include "apiserver/config/config.h"
#include "apiserver/dao/dao.h"
#include "apiserver/model/http/wx_message.h"
#include "apiserver/model/sys_pasture_url.h"
#include "middleware/notice/client.h"
#include "middleware/notice/reply.h"
#include "pkg/http/http.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::service {

// Replies to the users of the account.
inline constexpr char kBindingDone[] = "公众号绑定系统成功";
inline constexpr char kBindingFailed[] = "公众号绑定系统失败,请联系管理员";
inline constexpr char kPhoneDone[] = "手机号绑定成功，欢迎使用";
inline constexpr char kPhoneFailed[] = "手机号绑定失败，请重新输入";

// A reply to the user, if any, and the error met on the way (which never
// changes the HTTP answer).
struct ReplyResult {
  std::optional<middleware::notice::WxTextReply> reply;
  pkg::util::MaybeError err;
};

// Where binding scans are reported: in "dev", one fixed address;
// elsewhere the business system's address in sys_pasture_url.
struct BindingSettings {
  std::string env;
  std::string dev_binding_url;
};

// The account's callback and its QR codes: the only writer of user and
// wx_callback_seen, and the reader of sys_pasture_url.
class Callback {
 public:
  // db and account outlive the component (a db without a pool: a server
  // without storage, which handles every callback as new).
  Callback(const dao::Dao& db, BindingSettings binding, const middleware::notice::OfficialAccount& account);
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // The account whose callbacks these are: signatures, keys, replies.
  const middleware::notice::OfficialAccount& Account() const { return account_; }

  // Handles one message pushed to the callback path.
  ReplyResult ReceiveMessage(const std::string& body) const;
  // ReceiveMessage once per message across every instance (wx_callback_seen):
  // a repeat of a message handled before gets its reply again and is not
  // handled; a signature (signature_key: the query's timestamp, nonce and
  // signature) that came before with another message is refused; a repeat
  // of one still being handled elsewhere waits for its reply a few seconds,
  // then is refused, so that the platform asks again. Errors of the record
  // are logged; those of the handling are in the result.
  ReplyResult ReceiveMessageOnce(const std::string& body, const std::string& signature_key) const;
  // A subscribe or SCAN of a binding QR code: reports the user to the
  // business system of the scene. Other events get no reply.
  ReplyResult ReceiveEvent(const model::http::WxMessageReq& msg) const;
  // A text message: stores its text as the user's phone number.
  ReplyResult ReceiveText(const model::http::WxMessageReq& msg) const;

  // Has the platform create a binding QR code for the scene and fetches its
  // image. Errors (logged): the platform's refusal or no ticket in its
  // answer (then no image is asked for), the image fetch's, or an image
  // answer whose status is not 200.
  pkg::http::Fetched CreateQRCode(const std::string& sceneID) const;

  // The first row (by id) of sys_pasture_url matching con's non-empty
  // fields. Errors are wrapped "service.QueryDB"; no row is one.
  pkg::util::Result<model::SysPastureUrl> QuerySysPastureUrl(const model::SysPastureUrl& con) const;

  // Stores phone as the phone of openid, replacing an earlier one.
  pkg::util::MaybeError InsertUser(const std::string& phone, const std::string& openid) const;

 private:
  const dao::Dao& db_;
  const BindingSettings binding_;
  const middleware::notice::OfficialAccount& account_;
};

// Says at start-up what the callback path cannot do with conf's settings.
void LogCallbackReadiness(const config::Config& conf);

// Seconds a handled callback is remembered: twice the clock skew allowed
// (a signature stays acceptable that long), plus a minute; a day when any
// skew is allowed.
int64_t CallbackMemorySeconds(const config::Config& conf);

// A text reply from the account (to) to the user (from), with no content.
middleware::notice::WxTextReply WxResponse(const std::string& from, const std::string& to);

}  // namespace wxnotice::apiserver::service
