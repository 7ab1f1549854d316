#pragma once

#include <functional>
#include <memory>
#include <string>

#include <cctz/time_zone.h>

#include "apiserver/dao/dao.h"
#include "apiserver/model/http/message.h"
#include "apiserver/model/message.h"
#include "apiserver/model/message_type.h"
#include "apiserver/service/idempotency_store.h"
#include "apiserver/service/message_batch.h"
#include "apiserver/service/message_types.h"
#include "apiserver/service/metrics.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::service {

// The error of a message with fewer values than field names.
inline constexpr char kTooFewValues[] = "content has fewer entries than keys";
// The error of a key that came before with another request (code failed
// precondition).
inline constexpr char kKeyReused[] = "Idempotency-Key reused with a different body";

// The Idempotency-Key of a request and the fingerprint of what it sent.
struct RequestKey {
  std::string key;
  std::string request_sha256;
};

// The answer that goes out for a stored message, and is kept for repeats.
using AnswerRenderer = std::function<RecordedAnswer(const model::http::MessageResp&)>;

// The posted messages: the only code that inserts into message, and the
// idempotency keys of posts.
class Posts {
 public:
  // db and types outlive the component (and so do the metrics, when
  // given). At most queue_limit plain posts wait for the batch writer.
  Posts(const dao::Dao& db, const MessageTypes& types, size_t queue_limit, JobMetrics* metrics = nullptr);
  Posts(const Posts&) = delete;
  Posts& operator=(const Posts&) = delete;

  // The outcome of a post.
  using PostAnswer = std::function<void(pkg::util::Result<model::http::MessageResp>)>;
  // Stores a pending message with the content document built from req and
  // the template of the first type of its keys, looked up again once the
  // one kept is older than [db] type_cache_seconds, without waiting for the
  // database: posts that arrive together are stored together (see
  // MessageBatcher). answer is called once with the stored message's id or
  // the error, from another thread once the message went to the database,
  // else before this returns. Errors: the lookup's, kNoMessageType,
  // kTooFewValues, "InsertMessage{insert msg}==%v: ..." (logged); too many
  // posts waiting already is an error of the code "unavailable" (logged).
  // Nothing is stored once `wanted` says no (see dao::Pool::Run).
  void PostMessage(const model::http::MessageReq& req, dao::StillWanted wanted, PostAnswer answer) const;

  // PostMessage at most once per req.SysName and key, waiting for the
  // database: the first request of a key stores the message and render's
  // answer in one transaction; a request of the same key within kKeyHours
  // gets that answer back when it sent the same request_sha256, else the
  // error kKeyReused, and stores nothing. Requests of a key that is being stored
  // wait for its end. A request that fails keeps no key. Errors: as
  // PostMessage's, and "InsertMessage{idempotency key}: ..." (logged).
  pkg::util::Result<RecordedAnswer> InsertMessageOnce(const model::http::MessageReq& req, const RequestKey& key,
                                                   const AnswerRenderer& render) const;

 private:
  const dao::Dao& db_;
  const MessageTypes& types_;
  // None without a database (a server serving no storage route).
  std::unique_ptr<MessageBatcher> batcher_;
};

// The pending message req stores under type: the content document built
// from the type's template and req's values, stamped now in zone.
// Errors: kTooFewValues.
pkg::util::Result<model::Message> NewMessage(const model::http::MessageReq& req,
                                             const model::MessageType& type,
                                             const cctz::time_zone& zone);

}  // namespace wxnotice::apiserver::service
