#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/util/record.h"
#include "pkg/util/time.h"

namespace wxnotice::apiserver::model {

// One row of `message`: a reminder posted by a business system.
struct Message {
  static constexpr std::string_view kTable = "message";

  int64_t ID = 0;
  int64_t ServiceID = 0;
  std::string SysName;
  int64_t PastureID = 0;
  int64_t MsgTypeID = 0;
  int64_t RemindType = 0;
  std::string MsgContent;  // the content document, JSON
  std::string Target;      // the recipients' openids as a JSON array
  pkg::util::Time CreatedAt;
  pkg::util::Time UpdatedAt;
  // Not stored through the record: inserts leave the column's default
  // (0, pending) and reads leave this 0; the push recording sets the
  // column by name.
  int64_t status = 0;
  int64_t PushCount = 0;
  int64_t PushLimit = 0;

  // JSON names are the field names; `status` has neither JSON nor column.
  static constexpr auto Fields() {
    using pkg::util::Field;
    return std::make_tuple(
        Field<Message, int64_t>{"ID", &Message::ID, "ID", "", "id"},
        Field<Message, int64_t>{"ServiceID", &Message::ServiceID, "ServiceID", "", "service_id"},
        Field<Message, std::string>{"SysName", &Message::SysName, "SysName", "", "sys_name"},
        Field<Message, int64_t>{"PastureID", &Message::PastureID, "PastureID", "", "pasture_id"},
        Field<Message, int64_t>{"MsgTypeID", &Message::MsgTypeID, "MsgTypeID", "", "msg_type_id"},
        Field<Message, int64_t>{"RemindType", &Message::RemindType, "RemindType", "",
                                "remind_type"},
        Field<Message, std::string>{"MsgContent", &Message::MsgContent, "MsgContent", "",
                                    "msg_content"},
        Field<Message, std::string>{"Target", &Message::Target, "Target", "", "target"},
        Field<Message, pkg::util::Time>{"CreatedAt", &Message::CreatedAt, "CreatedAt", "",
                                        "created_at"},
        Field<Message, pkg::util::Time>{"UpdatedAt", &Message::UpdatedAt, "UpdatedAt", "",
                                        "updated_at"},
        Field<Message, int64_t>{"status", &Message::status, "", "", ""},
        Field<Message, int64_t>{"PushCount", &Message::PushCount, "PushCount", "", "push_count"},
        Field<Message, int64_t>{"PushLimit", &Message::PushLimit, "PushLimit", "", "push_limit"});
  }
};

}  // namespace wxnotice::apiserver::model
