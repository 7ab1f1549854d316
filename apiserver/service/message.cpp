// Message types and messages: the type lookup, insert-or-update of a type,
// and storing a posted message with its content document.
#include <future>
#include <map>

#include "apiserver/dao/operations.h"
#include "apiserver/model/push_time.h"
#include "apiserver/service/message_store.h"
#include "apiserver/service/service.h"
#include "pkg/log/log.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::service {

using model::http::MessageReq;
using model::http::MessageResp;
using model::http::MessageTypeReq;
using model::http::MessageTypeResp;
using pkg::util::Error;
using pkg::util::MaybeError;
using pkg::util::Result;

namespace {

// The message types under where's equalities (all types when there is none),
// on the pool or on a connection inside the caller's transaction.
template <class Db>
Result<std::vector<MessageTypeReq>> SelectTypes(Db& db, const dao::Conditions& where) {
  // Equalities of where only: an empty where selects every type. A failure is wrapped as
  // "QueryMsgType.find=" and logged here, so callers return it without logging again.
  auto rows = dao::Find<MessageTypeReq>(db, "message_type", where);
  if (!rows) {
    Error err("QueryMsgType.find=", rows.Err());
    pkg::log::Errorf("%v", err);
    return err;
  }
  return rows;
}

template <class Db>
Result<std::vector<MessageTypeReq>> FindTypes(Db& db, const dao::Conditions& where) {
  // Every lookup through here logs its conditions first. PostedType calls SelectTypes directly and
  // does its own logging, so the line appears even when its cache answers.
  pkg::log::Infof("query msg type===%v", where);
  return SelectTypes(db, where);
}

// The same, of the given systems only.
Result<std::vector<MessageTypeReq>> FindTypesOf(dao::Pool& db, const dao::Conditions& where,
                                                const std::vector<std::string>& systems) {
  pkg::log::Infof("query msg type===%v sys_name in %v", where, systems);
  // Adds sys_name in systems to where's equalities; failures get the same prefix as SelectTypes,
  // so both read alike in the log.
  auto rows = dao::FindIn<MessageTypeReq>(db, "message_type", where, "sys_name", systems);
  if (!rows) {
    Error err("QueryMsgType.find=", rows.Err());
    pkg::log::Errorf("%v", err);
    return err;
  }
  return rows;
}

// The conditions of exactly one type's keys, zero and empty values
// included: the reminder job joins a message to its type on all three.
dao::Conditions TypeKeys(int64_t service_id, int64_t pasture_id, const std::string& sys_name) {
  return {{"service_id", service_id}, {"pasture_id", pasture_id}, {"sys_name", sys_name}};
}

// The first type of exactly req's keys.
template <class Db>
Result<MessageTypeReq> FirstType(Db& db, const MessageReq& req) {
  auto types = FindTypes(db, TypeKeys(req.ServiceID, req.PastureID, req.SysName));
  if (!types) return types.Err();
  // No match gives kNoMessageType; when several rows match, the first one returned is used.
  if (types->empty()) return Error(kNoMessageType);
  return std::move(types->front());
}

}  // namespace

Result<std::vector<MessageTypeReq>> Service::QueryMsgType(
    const MessageTypeReq& filter, const std::vector<std::string>* systems) const {
  dao::Conditions where;
  // A zero id or empty name adds no condition, so an all-zero filter lists every type.
  if (filter.ServiceID != 0) where.emplace("service_id", filter.ServiceID);
  if (filter.PastureID != 0) where.emplace("pasture_id", filter.PastureID);
  if (!filter.SysName.empty()) where.emplace("sys_name", filter.SysName);
  // systems narrows the result only when no SysName is given: with SysName "" and systems
  // {"a","b"} it asks for sys_name in {"a","b"}; a named SysName is matched exactly and systems is
  // ignored.
  if (systems && filter.SysName.empty()) return FindTypesOf(*DB.DB, where, *systems);
  return FindTypes(*DB.DB, where);
}

std::pair<std::optional<MessageTypeResp>, MaybeError> Service::InsertMsgType(
    MessageTypeReq& req, const dao::StillWanted& wanted) const {
  // 9:00 and 09:00 are one time; stored one way they also read as one.
  req.PushTime = model::NormalizedPushTime(std::move(req.PushTime));
  const dao::Conditions where = TypeKeys(req.ServiceID, req.PastureID, req.SysName);
  // Whether a type with exactly these keys exists decides between update and insert.
  auto found = FindTypes(*DB.DB, where);
  if (!found) return {std::nullopt, found.Err()};
  MessageTypeResp resp;
  if (!found->empty()) {
    resp.Method = "update";
    pkg::log::Infof("msg type update index%v", where);
    // where already holds the keys, so clearing them here leaves only the other fields in req; req
    // is the caller's, so the caller sees these keys zeroed afterward.
    req.ServiceID = 0;
    req.PastureID = 0;
    req.SysName.clear();
    pkg::log::Infof("msg type update value%v", &req);
    auto changed = dao::Update(*DB.DB, "message_type", req, where, wanted);
    // Cleared whether or not the update succeeded, so the next PostedType reads the table again.
    type_cache_.Clear();
    if (!changed) {
      Error err("InsertMsgType{update msg type ===%v}", changed.Err());
      pkg::log::Errorf("%v", err);
      // resp goes back with the error, so the caller still learns which method was tried.
      return {resp, err};
    }
    resp.RowsAffected = *changed;
    return {resp, std::nullopt};
  }
  resp.Method = "insert";
  auto inserted = dao::Insert(*DB.DB, "message_type", req, wanted);
  // Cleared on failure too, as after an update.
  type_cache_.Clear();
  if (!inserted) {
    Error err("InsertMsgType{create msg type===%v}", inserted.Err());
    pkg::log::Errorf("%v", err);
    return {resp, err};
  }
  resp.RowsAffected = *inserted;
  return {resp, std::nullopt};
}

Result<MessageTypeReq> FirstTypeOf(dao::Connection& db, const MessageReq& req) {
  // The same lookup as FirstMsgType, but on a connection the caller holds, such as one inside its
  // transaction.
  return FirstType(db, req);
}

Result<model::Message> NewMessage(const MessageReq& req, const MessageTypeReq& type,
                                  const cctz::time_zone& zone) {
  model::http::MessageContent content;
  content.miniprogram = req.Miniprogram;
  content.template_id = type.TemplateID;
  // Values pair with Keys by position: Keys {a,b} with Content {x,y,z} gives data {a:x,b:y}; the
  // extra value is dropped, and a repeated key keeps its later value.
  if (req.Content.size() < req.Keys.size()) return Error(kTooFewValues);
  for (size_t i = 0; i < req.Keys.size(); ++i) content.data.insert_or_assign(req.Keys[i], req.Content[i]);

  model::Message message;
  message.ServiceID = req.ServiceID;
  message.SysName = req.SysName;
  message.PastureID = req.PastureID;
  message.MsgTypeID = req.MsgTypeID;
  message.Target = pkg::util::MarshalToString(req.Target);
  message.MsgContent = pkg::util::MarshalToString(content);
  message.UpdatedAt = pkg::util::Time{
      std::chrono::time_point_cast<std::chrono::microseconds>(pkg::util::ClockNow()), zone};
  return message;
}

Result<MessageTypeReq> Service::FirstMsgType(int64_t service_id, int64_t pasture_id,
                                             const std::string& sys_name) const {
  auto types = FindTypes(*DB.DB, TypeKeys(service_id, pasture_id, sys_name));
  if (!types) return types.Err();
  if (types->empty()) return Error(kNoMessageType);
  return std::move(types->front());
}

Result<MessageTypeReq> Service::PostedType(const MessageReq& req) const {
  const dao::Conditions where = TypeKeys(req.ServiceID, req.PastureID, req.SysName);
  // Logged for a kept answer too: the line tells which keys a post asked for.
  pkg::log::Infof("query msg type===%v", where);
  // On a miss the loader runs; a missing type comes back as an empty Entry rather than an error,
  // and it is turned into kNoMessageType below.
  auto first = type_cache_.Get(req.ServiceID, req.PastureID, req.SysName,
                               [&]() -> Result<TypeCache::Entry> {
                                 auto types = SelectTypes(*DB.DB, where);
                                 if (!types) return types.Err();
                                 if (types->empty()) return TypeCache::Entry();
                                 return TypeCache::Entry(std::move(types->front()));
                               });
  if (!first) return first.Err();
  if (!*first) return Error(kNoMessageType);
  return **first;
}

void Service::PostMessage(const MessageReq& req, dao::StillWanted wanted, PostAnswer answer) const {
  // The type lookup logs its own failures.
  auto prepare = [this, req]() -> Result<model::Message> {
    auto type = PostedType(req);
    if (!type) return type.Err();
    return NewMessage(req, *type, DB.DB->Zone());
  };
  // prepared false means the type lookup or NewMessage failed, and that error is answered
  // unchanged; any other failure came from storing, so it is wrapped and logged.
  auto stored = [answer](Result<model::Message> stored, bool prepared) {
    if (stored) return answer(MessageResp{stored->ID});
    if (!prepared) return answer(stored.Err());
    Error err("InsertMessage{insert msg}==%v", stored.Err());
    pkg::log::Errorf("%v", err);
    answer(err);
  };
  // Submit refuses when the queue is full or has stopped moving; the refusal is answered at once,
  // on the caller's thread, as a storing failure.
  if (!batcher_->Submit(std::move(prepare), std::move(wanted), stored)) {
    stored(Error("too many posts wait for the database", pkg::util::ErrorClass::kUnavailable), true);
  }
}

Result<MessageResp> Service::InsertMessage(const MessageReq& req,
                                           const dao::StillWanted& wanted) const {
  // Blocks until the batcher answers; the callback may run on a worker thread or, when Submit
  // refuses, inline before get.
  std::promise<Result<MessageResp>> outcome;
  PostMessage(req, wanted, [&outcome](Result<MessageResp> stored) { outcome.set_value(std::move(stored)); });
  return outcome.get_future().get();
}

}  // namespace wxnotice::apiserver::service
