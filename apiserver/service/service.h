#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "apiserver/config/config.h"
#include "apiserver/dao/dao.h"
#include "apiserver/model/http/message.h"
#include "apiserver/model/http/message_type.h"
#include "apiserver/model/http/wx_message.h"
#include "apiserver/model/message.h"
#include "apiserver/model/sys_pasture_url.h"
#include "apiserver/service/idempotency_store.h"
#include "apiserver/service/message_batch.h"
#include "apiserver/service/metrics.h"
#include "apiserver/service/type_cache.h"
#include "middleware/notice/client.h"
#include "middleware/notice/reply.h"
#include "pkg/http/http.h"
#include "pkg/util/error.h"
#include "pkg/util/scheduler.h"

namespace wxnotice::apiserver::service {

// The error of a message or push whose keys match no message type.
inline constexpr char kNoMessageType[] = "没有匹配的消息类型";
// The error of a message with fewer values than field names.
inline constexpr char kTooFewValues[] = "content has fewer entries than keys";

// The start-up error of a configuration without a `db` table.
inline constexpr char kNoDatabaseTable[] =
    "missing database settings: the configuration has no [db] table";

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

// The Idempotency-Key of a request and the fingerprint of what it sent.
struct RequestKey {
  std::string key;
  std::string request_sha256;
};

// What a keyed insert answers.
struct KeyedAnswer {
  enum class Kind {
    kStored,    // the first request of the key: the message is stored
    kReplayed,  // a repeat of it: answer is the first request's
    kReused,    // the key came with another request before: nothing stored
  };
  Kind kind = Kind::kStored;
  RecordedAnswer answer;  // kStored and kReplayed
};

// The answer that goes out for a stored message, and is kept for repeats.
using AnswerRenderer = std::function<RecordedAnswer(const model::http::MessageResp&)>;

// The service object: the database, the configuration and the platform
// client, which all outlive it (and so do the metrics, when given).
struct Service {
  Service(dao::Dao db, const config::Config& conf, const middleware::notice::OfficialAccount& acc,
          JobMetrics* metrics = nullptr);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  dao::Dao DB;
  const config::Config* Con;
  const middleware::notice::OfficialAccount* Acc;

  // The message types of the filter's non-zero service_id, pasture_id and
  // sys_name (all types when none is set), in the database's order. Given
  // systems, a filter without sys_name is held to types of those systems.
  // Errors: "QueryMsgType.find=: <database error>" (logged).
  pkg::util::Result<std::vector<model::http::MessageTypeReq>> QueryMsgType(
      const model::http::MessageTypeReq& filter,
      const std::vector<std::string>* systems = nullptr) const;

  // Updates the types of exactly req's keys (zero and empty values
  // included) when any exists, else inserts req.
  // req is changed in place. The result is absent only when the lookup
  // failed; errors are wrapped "InsertMsgType{update msg type ===%v}" or
  // "InsertMsgType{create msg type===%v}" and logged. Nothing is written
  // once `wanted` says no (see dao::Pool::Run).
  std::pair<std::optional<model::http::MessageTypeResp>, pkg::util::MaybeError> InsertMsgType(
      model::http::MessageTypeReq& req, const dao::StillWanted& wanted = nullptr) const;

  // The first type (in the database's order) of exactly these keys, zero
  // and empty values included. Errors: the lookup's, or kNoMessageType.
  pkg::util::Result<model::http::MessageTypeReq> FirstMsgType(int64_t service_id, int64_t pasture_id,
                                                              const std::string& sys_name) const;

  // Stores a pending message with the content document built from req and
  // the template of the first type of its keys, looked up again once the
  // one kept is older than [db] type_cache_seconds. Posts that arrive
  // together are stored together (see MessageBatcher). Errors: the lookup's,
  // kNoMessageType, kTooFewValues, "InsertMessage{insert msg}==%v: ..." (logged).
  // Nothing is stored once `wanted` says no (see dao::Pool::Run).
  pkg::util::Result<model::http::MessageResp> InsertMessage(
      const model::http::MessageReq& req, const dao::StillWanted& wanted = nullptr) const;

  // The outcome of a post stored without waiting.
  using PostAnswer = std::function<void(pkg::util::Result<model::http::MessageResp>)>;
  // InsertMessage without waiting for the database's answer: answer is
  // called once with InsertMessage's outcome, from another thread once the
  // message went to the database, else before this returns. Too many posts
  // waiting already is an error of the class "unavailable" (logged).
  void PostMessage(const model::http::MessageReq& req, dao::StillWanted wanted,
                   PostAnswer answer) const;

  // InsertMessage at most once per req.SysName and key: the first request
  // of a key stores the message and render's answer in one transaction; a
  // request of the same key within kKeyHours gets that answer back when it
  // sent the same request_sha256 (kReplayed), else kReused, and stores
  // nothing. Requests of a key that is being stored wait for its end. A
  // request that fails keeps no key. Errors: as InsertMessage's, and
  // "InsertMessage{idempotency key}: ..." (logged).
  pkg::util::Result<KeyedAnswer> InsertMessageOnce(const model::http::MessageReq& req,
                                                   const RequestKey& key,
                                                   const AnswerRenderer& render) const;

  // The pending messages that are due now by the database's clock, once
  // for each type row that makes them due. Errors are logged.
  pkg::util::Result<std::vector<model::Message>> QueryMsg() const;

  // Records one push of message (as selected) by the rule of its first
  // type: finished, or counted and stamped. A record that finishes the
  // message gives back `claim` in the same statement when it holds the
  // message, and says so in `finished`. Errors: the lookup's,
  // kNoMessageType, "UpdateMessage.update=: ..." (logged).
  pkg::util::MaybeError UpdateMessage(const model::Message& message, const std::string& claim = "",
                                      bool* finished = nullptr) const;

  // The first row (by id) of sys_pasture_url matching con's non-empty
  // fields. Errors are wrapped "service.QueryDB"; no row is one.
  pkg::util::Result<model::SysPastureUrl> QuerySysPastureUrl(const model::SysPastureUrl& con) const;

  // Stores phone as the phone of openid, replacing an earlier one.
  pkg::util::MaybeError InsertUser(const std::string& phone, const std::string& openid) const;

  // One run of the reminder job: claims the due messages, sends each to
  // every recipient not yet sent this push (up to [job] concurrency sends
  // at once), records every attempt per recipient, and records a push once
  // each of its recipients was sent or failed for good. Failures are
  // logged. A run that finds the previous one still under way does
  // nothing. Once stop is requested, or the run budget is spent, no further
  // send starts; the sends in flight are recorded and the rest is released
  // for a later firing.
  void SendMessage(std::stop_token stop = {});

  // The id that marks this instance's claims.
  const std::string& InstanceID() const { return instance_id_; }

  // Handles one message pushed to the callback path.
  ReplyResult ReceiveMessage(const std::string& body) const;
  // ReceiveMessage once per message across every instance (wx_callback_seen):
  // a repeat of a message handled before gets its reply again and is not
  // handled; a signature (signature_key: the query's timestamp, nonce and
  // signature) that came before with another message is refused; a repeat
  // of one still being handled elsewhere waits for its reply a few seconds,
  // then is refused, so that the platform asks again. Errors are logged.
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

 private:
  friend class DeliveryRun;

  // After errcode 45009: no send of this instance starts until the next
  // hour, and the pause is written for every other instance (job_pause).
  void PauseForQuota();
  // Whether this run must not send: this instance's own quota pause or
  // another's holds. Sets the quota gauge and logs the pause.
  bool QuotaPaused();

  // The type of a post's keys, by the lookup of FirstMsgType.
  pkg::util::Result<model::http::MessageTypeReq> PostedType(const model::http::MessageReq& req) const;

  JobMetrics* const metrics_;
  const std::string instance_id_;
  // Cleared by every change of a type made here.
  mutable TypeCache type_cache_;
  // None without a database (a server serving no storage route).
  std::unique_ptr<MessageBatcher> batcher_;
  std::atomic<bool> run_under_way_{false};
  std::atomic<int64_t> runs_{0};
  // Until then (the service's clock, in ms since the epoch) no send starts:
  // the platform's daily quota is used up. Kept besides job_pause, so that
  // the instance that met the quota pauses even when it cannot write that.
  std::atomic<int64_t> paused_until_ms_{0};
};

// Says at start-up what the callback path cannot do with conf's settings.
void LogCallbackReadiness(const config::Config& conf);

// Starts the reminder job: service.SendMessage at second 30 of every
// minute and every period from there, until the scheduler is stopped.
std::unique_ptr<pkg::util::PeriodicScheduler> JobInit(Service& service, std::chrono::seconds period);

// Seconds a handled callback is remembered: twice the clock skew allowed
// (a signature stays acceptable that long), plus a minute; a day when any
// skew is allowed.
int64_t CallbackMemorySeconds(const config::Config& conf);

// A text reply from the account (to) to the user (from), with no content.
middleware::notice::WxTextReply WxResponse(const std::string& from, const std::string& to);

}  // namespace wxnotice::apiserver::service
