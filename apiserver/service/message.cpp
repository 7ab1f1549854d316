// Message types and messages: the type lookup, insert-or-update of a type,
// and storing a posted message with its content document.
#include <map>

#include "apiserver/dao/operations.h"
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

Result<std::vector<MessageTypeReq>> Service::QueryMsgType(const MessageTypeReq& filter) const {
  dao::Conditions where;
  if (filter.ServiceID != 0) where.emplace("service_id", filter.ServiceID);
  if (filter.PastureID != 0) where.emplace("pasture_id", filter.PastureID);
  if (!filter.SysName.empty()) where.emplace("sys_name", filter.SysName);
  pkg::log::Infof("query msg type===%v", where);
  auto rows = dao::Find<MessageTypeReq>(*DB.DB, "message_type", where);
  if (!rows) {
    Error err("QueryMsgType.find=", rows.Err());
    pkg::log::Errorf("%v", err);
    return err;
  }
  return rows;
}

std::pair<std::optional<MessageTypeResp>, MaybeError> Service::InsertMsgType(
    MessageTypeReq& req, const dao::StillWanted& wanted) const {
  auto found = QueryMsgType(req);
  if (!found) return {std::nullopt, found.Err()};
  MessageTypeResp resp;
  if (!found->empty()) {
    resp.Method = "update";
    dao::Conditions where{{"service_id", req.ServiceID},
                          {"pasture_id", req.PastureID},
                          {"sys_name", req.SysName}};
    pkg::log::Infof("msg type update index%v", where);
    req.ServiceID = 0;
    req.PastureID = 0;
    req.SysName.clear();
    pkg::log::Infof("msg type update value%v", &req);
    auto changed = dao::Update(*DB.DB, "message_type", req, where, wanted);
    if (!changed) {
      Error err("InsertMsgType{update msg type ===%v}", changed.Err());
      pkg::log::Errorf("%v", err);
      return {resp, err};
    }
    resp.RowsAffected = *changed;
    return {resp, std::nullopt};
  }
  resp.Method = "insert";
  auto inserted = dao::Insert(*DB.DB, "message_type", req, wanted);
  if (!inserted) {
    Error err("InsertMsgType{create msg type===%v}", inserted.Err());
    pkg::log::Errorf("%v", err);
    return {resp, err};
  }
  resp.RowsAffected = *inserted;
  return {resp, std::nullopt};
}

Result<MessageTypeReq> Service::FirstMsgType(int64_t service_id, int64_t pasture_id,
                                             const std::string& sys_name) const {
  MessageTypeReq filter;
  filter.ServiceID = service_id;
  filter.PastureID = pasture_id;
  filter.SysName = sys_name;
  auto types = QueryMsgType(filter);
  if (!types) return types.Err();
  if (types->empty()) return Error(kNoMessageType);
  return std::move(types->front());
}

Result<MessageResp> Service::InsertMessage(const MessageReq& req,
                                           const dao::StillWanted& wanted) const {
  model::http::MessageContent content;
  content.miniprogram = req.Miniprogram;
  auto type = FirstMsgType(req.ServiceID, req.PastureID, req.SysName);
  if (!type) return type.Err();
  content.template_id = type->TemplateID;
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
      std::chrono::time_point_cast<std::chrono::microseconds>(pkg::util::ClockNow()), DB.DB->Zone()};
  auto inserted = dao::Insert(*DB.DB, message, wanted);
  if (!inserted) {
    Error err("InsertMessage{insert msg}==%v", inserted.Err());
    pkg::log::Errorf("%v", err);
    return err;
  }
  return MessageResp{message.ID};
}

}  // namespace wxnotice::apiserver::service
