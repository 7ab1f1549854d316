#include "apiserver/handlers/message.h"

#include "apiserver/handlers/bind.h"
#include "apiserver/handlers/envelope.h"
#include "apiserver/handlers/idempotency.h"

namespace wxnotice::apiserver::handlers {

using model::http::MessageReq;
using model::MessageType;

namespace {

// A write goes out only while its client still waits for the answer, so
// that a client that gave up (and may retry) finds nothing stored twice.
dao::StillWanted WhileClientWaits(const Context& c) {
  return [&c] { return !c.ClientGone(); };
}

// The keyed insert: the answer goes out as it was kept for repeats.
void postMessageOnce(Context& c, const service::Posts& posts, const MessageReq& req, std::string key) {
  auto render = [](const model::http::MessageResp& resp) {
    return service::RecordedAnswer{200, OkEnvelope(resp)};
  };
  auto answer = posts.InsertMessageOnce(req, {std::move(key), RequestFingerprint(c)}, render);
  if (!answer) return AnswerEnvelope(c, {}, answer.Err());
  c.Data(static_cast<int>(answer->status), kJsonContentType, answer->body);
}

}  // namespace

void postMessage(Context& c, const service::Posts& posts, const Grant& grant) {
  auto key = IdempotencyKeyOf(c);
  if (!key) return AnswerEnvelope(c, {}, key.Err());
  MessageReq req;
  if (!Bind(c, req)) return;
  if (!Permitted(c, grant, req.SysName)) return;
  if (*key) return postMessageOnce(c, posts, req, std::move(**key));
  // The thread goes back to the lane while the row waits for its batch.
  Context::Deferral answer = c.Defer();
  posts.PostMessage(req, WhileClientWaits(c), [answer](pkg::util::Result<model::http::MessageResp> stored) {
    answer([stored = std::move(stored)](Context& c) {
      if (!stored) return AnswerEnvelope(c, {}, stored.Err());
      AnswerEnvelope(c, *stored, std::nullopt);
    });
  });
}

void getMsgType(Context& c, const service::MessageTypes& types, const Grant& grant) {
  MessageType req;
  if (!Bind(c, req)) return;
  // No sys_name lists every system of the grant.
  if (!req.SysName.empty() && !Permitted(c, grant, req.SysName)) return;
  auto found = types.QueryMsgType(req, grant.SysNames());
  if (!found) return AnswerEnvelope(c, {}, found.Err());
  AnswerEnvelope(c, std::move(*found), std::nullopt);
}

void postMsgType(Context& c, const service::MessageTypes& types, const Grant& grant) {
  MessageType req;
  if (!Bind(c, req)) return;
  if (!Permitted(c, grant, req.SysName)) return;
  auto [resp, err] = types.InsertMsgType(req, WhileClientWaits(c));
  AnswerEnvelope(c, std::move(resp), err);
}

}  // namespace wxnotice::apiserver::handlers
