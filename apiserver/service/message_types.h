#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apiserver/dao/dao.h"
#include "apiserver/model/http/message.h"
#include "apiserver/model/http/message_type.h"
#include "apiserver/service/type_cache.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::service {

// The error of a message or push whose keys match no message type.
inline constexpr char kNoMessageType[] = "没有匹配的消息类型";

// The message types: the only writer of message_type, and the lookups of
// the other areas (a post's type, kept for a while; a pushed message's).
class MessageTypes {
 public:
  // db outlives the component (a db without a pool: a server that serves
  // no storage route). Posts' lookups are kept up to cache_age.
  MessageTypes(const dao::Dao& db, std::chrono::seconds cache_age);
  MessageTypes(const MessageTypes&) = delete;
  MessageTypes& operator=(const MessageTypes&) = delete;

  // The message types of the filter's non-zero service_id, pasture_id and
  // sys_name (all types when none is set), in the database's order. Given
  // systems, a filter without sys_name is held to types of those systems.
  // Errors: "QueryMsgType.find=: <database error>" (logged).
  pkg::util::Result<std::vector<model::MessageType>> QueryMsgType(
      const model::MessageType& filter,
      const std::vector<std::string>* systems = nullptr) const;

  // Updates the types of exactly req's keys (zero and empty values
  // included) when any exists, else inserts req.
  // req is changed in place. The result is absent only when the lookup
  // failed; errors are wrapped "InsertMsgType{update msg type ===%v}" or
  // "InsertMsgType{create msg type===%v}" and logged. Nothing is written
  // once `wanted` says no (see dao::Pool::Run).
  std::pair<std::optional<model::http::MessageTypeResp>, pkg::util::MaybeError> InsertMsgType(
      model::MessageType& req, const dao::StillWanted& wanted = nullptr) const;

  // The first type (in the database's order) of exactly these keys, zero
  // and empty values included. Errors: the lookup's, or kNoMessageType;
  // the caller logs them.
  pkg::util::Result<model::MessageType> FirstMsgType(int64_t service_id, int64_t pasture_id,
                                                     const std::string& sys_name) const;

  // FirstMsgType of a post's keys, as kept for up to the cache age.
  pkg::util::Result<model::MessageType> OfPost(const model::http::MessageReq& req) const;

 private:
  const dao::Dao& db_;
  // Cleared by every change of a type made here.
  mutable TypeCache cache_;
};

// FirstMsgType of req's keys on a connection inside the caller's
// transaction. Errors: the lookup's (logged), kNoMessageType.
pkg::util::Result<model::MessageType> FirstTypeOf(dao::Connection& db,
                                                  const model::http::MessageReq& req);

}  // namespace wxnotice::apiserver::service
