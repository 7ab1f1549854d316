#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/util/error.h"
#include "pkg/util/record.h"
#include "pkg/util/time.h"

namespace wxnotice::apiserver::model {

// A message type: a row of `message_type`, and what GET and POST
// /notice/msgtype bind and list. JSON, form and column names are the same.
struct MessageType {
  static constexpr std::string_view kTable = "message_type";

  int64_t ID = 0;
  int64_t ServiceID = 0;
  std::string SysName;
  int64_t PastureID = 0;
  std::string TypeName;
  int64_t RemindType = 0;    // 1 immediate, 2 delayed, 3 fixed-time
  int64_t DateType = 0;      // fixed-time: 1 every day, 2 one weekday, 3 days of the month
  int64_t CycleType = 0;     // delayed: 1 or 3 a single push, 2 repeating
  int64_t DelayTime = 0;     // minutes
  int64_t PushDate = 0;      // weekday 1-7 or day of the month
  std::string PushTime;      // "HH:MM"; empty: any time
  int64_t IntervalTime = 0;  // minutes
  int64_t PushLimit = 0;
  std::string TemplateID;
  int64_t Status = 0;
  pkg::util::Time CreatedAt;
  pkg::util::Time UpdatedAt;

  static constexpr auto Fields() {
    using pkg::util::F;
    using R = MessageType;
    return std::make_tuple(
        F("ID", &R::ID, "id"), F("ServiceID", &R::ServiceID, "service_id"),
        F("SysName", &R::SysName, "sys_name"), F("PastureID", &R::PastureID, "pasture_id"),
        F("TypeName", &R::TypeName, "type_name"), F("RemindType", &R::RemindType, "remind_type"),
        F("DateType", &R::DateType, "date_type"), F("CycleType", &R::CycleType, "cycle_type"),
        F("DelayTime", &R::DelayTime, "delay_time"), F("PushDate", &R::PushDate, "push_date"),
        F("PushTime", &R::PushTime, "push_time"),
        F("IntervalTime", &R::IntervalTime, "interval_time"),
        F("PushLimit", &R::PushLimit, "push_limit"), F("TemplateID", &R::TemplateID, "template_id"),
        F("Status", &R::Status, "status"), F("CreatedAt", &R::CreatedAt, "created_at"),
        F("UpdatedAt", &R::UpdatedAt, "updated_at"));
  }

  // Every message type is acceptable.
  pkg::util::MaybeError Validate() const { return std::nullopt; }
};

}  // namespace wxnotice::apiserver::model
