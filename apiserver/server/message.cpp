#include "apiserver/server/message.h"

#include "apiserver/server/bind.h"
#include "apiserver/server/ejson.h"

namespace wxnotice::apiserver::server {

using model::http::MessageReq;
using model::http::MessageTypeReq;

namespace {

// A write goes out only while its client still waits for the answer, so
// that a client that gave up (and may retry) finds nothing stored twice.
dao::StillWanted WhileClientWaits(const Context& c) {
  return [&c] { return !c.ClientGone(); };
}

}  // namespace

void postMessage(Context& c, service::Service& s) {
  MessageReq req;
  if (!Bind(c, req)) return;
  auto stored = s.InsertMessage(req, WhileClientWaits(c));
  if (!stored) return eJSON(c, {}, stored.Err());
  eJSON(c, *stored, std::nullopt);
}

void getMsgType(Context& c, service::Service& s) {
  MessageTypeReq req;
  if (!Bind(c, req)) return;
  auto types = s.QueryMsgType(req);
  if (!types) return eJSON(c, {}, types.Err());
  eJSON(c, std::move(*types), std::nullopt);
}

void postMsgType(Context& c, service::Service& s) {
  MessageTypeReq req;
  if (!Bind(c, req)) return;
  auto [resp, err] = s.InsertMsgType(req, WhileClientWaits(c));
  eJSON(c, std::move(resp), err);
}

}  // namespace wxnotice::apiserver::server
