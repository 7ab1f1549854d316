// The posted messages: each becomes a row with its content document, and
// posts that arrive together are stored together.
#include "apiserver/service/posts.h"

#include "pkg/log/log.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::service {

using model::http::MessageReq;
using model::http::MessageResp;
using model::MessageType;
using pkg::util::Error;
using pkg::util::Result;

namespace {

// Without metrics the observer is empty and the batcher reports nothing. Otherwise each
// statement's row count goes to PostBatch.
MessageBatcher::StatementObserver BatchObserver(JobMetrics* metrics) {
  if (!metrics) return nullptr;
  return [metrics](size_t rows) { metrics->PostBatch(rows); };
}

}  // namespace

// batcher_ exists only when db.DB is set, and PostMessage calls through it.
Posts::Posts(const dao::Dao& db, const MessageTypes& types, size_t queue_limit, JobMetrics* metrics)
    : db_(db),
      types_(types),
      batcher_(db.DB ? std::make_unique<MessageBatcher>(*db.DB, queue_limit, BatchObserver(metrics)) : nullptr) {}

Result<model::Message> NewMessage(const MessageReq& req, const MessageType& type,
                                  const cctz::time_zone& zone) {
  model::http::MessageContent content;
  content.miniprogram = req.Miniprogram;
  content.template_id = type.TemplateID;
  // Values pair with keys by position. Values beyond the keys are ignored, and a repeated key
  // keeps its later value.
  if (req.Content.size() < req.Keys.size()) return Error(kTooFewValues, pkg::util::ErrorCode::kInvalidArgument);
  for (size_t i = 0; i < req.Keys.size(); ++i) content.data.insert_or_assign(req.Keys[i], req.Content[i]);

  model::Message message;
  message.ServiceID = req.ServiceID;
  message.SysName = req.SysName;
  message.PastureID = req.PastureID;
  message.MsgTypeID = req.MsgTypeID;
  message.Target = pkg::util::MarshalToString(req.Target);
  message.MsgContent = pkg::util::MarshalToString(content);
  // UpdatedAt is stamped at microsecond precision in the database's zone.
  message.UpdatedAt = pkg::util::Time{
      std::chrono::time_point_cast<std::chrono::microseconds>(pkg::util::ClockNow()), zone};
  return message;
}

void Posts::PostMessage(const MessageReq& req, dao::StillWanted wanted, PostAnswer answer) const {
  // The type lookup logs its own failures.
  auto prepare = [this, req]() -> Result<model::Message> {
    auto type = types_.OfPost(req);
    if (!type) return type.Err();
    return NewMessage(req, *type, db_.DB->Zone());
  };
  // When prepared is false the error goes back unchanged. Otherwise it is wrapped as an
  // InsertMessage error and logged.
  auto stored = [answer](Result<model::Message> stored, bool prepared) {
    if (stored) return answer(MessageResp{stored->ID});
    if (!prepared) return answer(stored.Err());
    Error err("InsertMessage{insert msg}==%v", stored.Err());
    pkg::log::Errorf("%v", err);
    answer(err);
  };
  if (!batcher_->Submit(std::move(prepare), std::move(wanted), stored)) {
    // A full queue is answered at once, before PostMessage returns, and is passed as prepared so
    // that it is logged.
    stored(Error("too many posts wait for the database", pkg::util::ErrorCode::kUnavailable), true);
  }
}

}  // namespace wxnotice::apiserver::service
