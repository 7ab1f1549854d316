// The message types: the lookups, a post's kept lookup, and
// insert-or-update of a type.
#include "apiserver/service/message_types.h"

#include "apiserver/dao/operations.h"
#include "apiserver/model/push_time.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::service {

using model::http::MessageReq;
using model::MessageType;
using model::http::MessageTypeResp;
using pkg::util::Error;
using pkg::util::MaybeError;
using pkg::util::Result;

namespace {

// Whether a failed lookup is logged here: the handlers answer without
// logging, while the reminder run logs it under its own context.
enum class OnFailure { kLog, kCallerLogs };

// A lookup's rows, or its error wrapped (and logged, unless the caller will).
Result<std::vector<MessageType>> Lookup(Result<std::vector<MessageType>> rows,
                                        OnFailure on_failure = OnFailure::kLog) {
  if (rows) return rows;
  Error err("QueryMsgType.find=", rows.Err());
  if (on_failure == OnFailure::kLog) pkg::log::Errorf("%v", err);
  return err;
}

// The message types under where's equalities (all types when there is none),
// on the pool or on a connection inside the caller's transaction.
template <class Db>
Result<std::vector<MessageType>> SelectTypes(Db& db, const dao::Conditions& where,
                                             OnFailure on_failure = OnFailure::kLog) {
  return Lookup(dao::Find<MessageType>(db, MessageType::kTable, where), on_failure);
}

template <class Db>
Result<std::vector<MessageType>> FindTypes(Db& db, const dao::Conditions& where,
                                           OnFailure on_failure = OnFailure::kLog) {
  pkg::log::Infof("query msg type===%v", where);
  return SelectTypes(db, where, on_failure);
}

// The same, of the given systems only.
Result<std::vector<MessageType>> FindTypesOf(dao::Pool& db, const dao::Conditions& where,
                                             const std::vector<std::string>& systems) {
  pkg::log::Infof("query msg type===%v sys_name in %v", where, systems);
  return Lookup(dao::FindIn<MessageType>(db, MessageType::kTable, where, "sys_name", systems));
}

// The conditions of exactly one type's keys, zero and empty values
// included: the reminder job joins a message to its type on all three.
dao::Conditions TypeKeys(int64_t service_id, int64_t pasture_id, const std::string& sys_name) {
  return {{"service_id", service_id}, {"pasture_id", pasture_id}, {"sys_name", sys_name}};
}

// The first type of exactly these keys.
template <class Db>
Result<MessageType> FirstType(Db& db, int64_t service_id, int64_t pasture_id, const std::string& sys_name,
                              OnFailure on_failure = OnFailure::kLog) {
  auto types = FindTypes(db, TypeKeys(service_id, pasture_id, sys_name), on_failure);
  if (!types) return types.Err();
  if (types->empty()) return Error(kNoMessageType, pkg::util::ErrorCode::kNotFound);
  return std::move(types->front());
}

}  // namespace

MessageTypes::MessageTypes(const dao::Dao& db, std::chrono::seconds cache_age)
    : db_(db), cache_(cache_age) {}

Result<std::vector<MessageType>> MessageTypes::QueryMsgType(
    const MessageType& filter, const std::vector<std::string>* systems) const {
  dao::Conditions where;
  if (filter.ServiceID != 0) where.emplace("service_id", filter.ServiceID);
  if (filter.PastureID != 0) where.emplace("pasture_id", filter.PastureID);
  if (!filter.SysName.empty()) where.emplace("sys_name", filter.SysName);
  if (systems && filter.SysName.empty()) return FindTypesOf(*db_.DB, where, *systems);
  return FindTypes(*db_.DB, where);
}

std::pair<std::optional<MessageTypeResp>, MaybeError> MessageTypes::InsertMsgType(
    MessageType& req, const dao::StillWanted& wanted) const {
  // 9:00 and 09:00 are one time; stored one way they also read as one.
  req.PushTime = model::NormalizedPushTime(std::move(req.PushTime));
  const dao::Conditions where = TypeKeys(req.ServiceID, req.PastureID, req.SysName);
  auto found = FindTypes(*db_.DB, where);
  if (!found) return {std::nullopt, found.Err()};
  MessageTypeResp resp;
  Result<int64_t> written = int64_t{0};
  const char* context = nullptr;
  if (!found->empty()) {
    resp.Method = "update";
    pkg::log::Infof("msg type update index%v", where);
    req.ServiceID = 0;
    req.PastureID = 0;
    req.SysName.clear();
    pkg::log::Infof("msg type update value%v", &req);
    written = dao::Update(*db_.DB, MessageType::kTable, req, where, wanted);
    context = "InsertMsgType{update msg type ===%v}";
  } else {
    resp.Method = "insert";
    written = dao::Insert(*db_.DB, MessageType::kTable, req, wanted);
    context = "InsertMsgType{create msg type===%v}";
  }
  cache_.Clear();
  if (!written) {
    Error err(context, written.Err());
    pkg::log::Errorf("%v", err);
    return {resp, err};
  }
  resp.RowsAffected = *written;
  return {resp, std::nullopt};
}

Result<MessageType> FirstTypeOf(dao::Connection& db, const MessageReq& req) {
  return FirstType(db, req.ServiceID, req.PastureID, req.SysName);
}

Result<MessageType> MessageTypes::FirstMsgType(int64_t service_id, int64_t pasture_id,
                                               const std::string& sys_name) const {
  return FirstType(*db_.DB, service_id, pasture_id, sys_name, OnFailure::kCallerLogs);
}

Result<MessageType> MessageTypes::OfPost(const MessageReq& req) const {
  const dao::Conditions where = TypeKeys(req.ServiceID, req.PastureID, req.SysName);
  // Logged for a kept answer too: the line tells which keys a post asked for.
  pkg::log::Infof("query msg type===%v", where);
  auto first = cache_.Get(req.ServiceID, req.PastureID, req.SysName, [&]() -> Result<TypeCache::Entry> {
    auto types = SelectTypes(*db_.DB, where);
    if (!types) return types.Err();
    if (types->empty()) return TypeCache::Entry();
    return TypeCache::Entry(std::move(types->front()));
  });
  if (!first) return first.Err();
  if (!*first) return Error(kNoMessageType, pkg::util::ErrorCode::kNotFound);
  return **first;
}

}  // namespace wxnotice::apiserver::service
