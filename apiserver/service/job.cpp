// The reminder job: at second 30 of every minute, select the due messages,
// send each to its recipients and record the pushes.
#include <atomic>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "apiserver/dao/operations.h"
#include "apiserver/service/service.h"
#include "pkg/log/log.h"
#include "pkg/util/json.h"
#include "pkg/util/scheduler.h"

namespace wxnotice::apiserver::service {

using model::Message;
using model::http::MessageTypeReq;
using pkg::util::Error;
using pkg::util::MaybeError;
using pkg::util::Result;

namespace {

// The due rules, evaluated by the database against its own clock. A
// fixed-time message is due again once its last push lies on an earlier
// calendar date than today.
constexpr char kDueSelection[] =
    "select m.* from message m join message_type mt"
    " on m.sys_name=mt.sys_name and m.pasture_id=mt.pasture_id and m.service_id=mt.service_id"
    " where m.status=0 and ("
    " mt.remind_type=1"
    " or (mt.remind_type=2"
    " and timestampdiff(minute,m.created_at,now())>=mt.delay_time"
    " and (date_format(now(),'%H:%i')>=mt.push_time or mt.push_time='')"
    " and (mt.cycle_type in (1,3)"
    " or (mt.cycle_type=2 and timestampdiff(minute,m.updated_at,now()) >=mt.interval_time"
    " and m.push_count<mt.push_limit)))"
    " or (mt.remind_type=3"
    " and (mt.date_type=1 or (mt.date_type=2 and weekday(now())+1=mt.push_date)"
    " or (mt.date_type=3 and dayofmonth(now())<=mt.push_date))"
    " and date_format(now(),'%H:%i')>=mt.push_time"
    " and (m.push_count=0 or date(m.updated_at)<date(now()))))";

}  // namespace

void Service::SendRow(const Message& row) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(row.MsgContent);
    if (!doc.is_object()) throw std::invalid_argument("the content is not a JSON object");
  } catch (const std::exception& e) {
    pkg::log::Errorf("%v", Error("SendMessage{json unmarshal error of data}=", Error(e.what())));
    return;
  }
  std::vector<std::string> targets;
  try {
    auto list = nlohmann::json::parse(row.Target);
    if (!list.is_null()) targets = list.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    pkg::log::Errorf("%v", Error("SendMessage{json unmarshal error of targets}=%v", Error(e.what())));
    return;
  }
  // A stop lets the message under way reach all of its recipients: its push
  // is recorded for the message as a whole, so a recipient left out now
  // would never be sent it.
  for (const auto& to : targets) {
    doc["touser"] = to;
    std::string text;
    try {
      pkg::util::AppendJsonDocument(text, doc);
    } catch (const std::exception& e) {
      pkg::log::Errorf("%v", Error("SendMessage{json marshal error of data}=%v", Error(e.what())));
      continue;
    }
    auto sent = Acc->MsgTemplate(text);
    if (sent.err) {
      pkg::log::Errorf("%v", Error("SendMessage{send message error}==%v", *sent.err));
      continue;
    }
    pkg::log::Infof("send msg success%v", sent.answer);
    if (auto err = UpdateMessage(row)) {
      pkg::log::Errorf("%v", Error("SendMessage{update message error}=%v", *err));
    }
  }
}

Result<std::vector<Message>> Service::QueryMsg() const {
  auto rows = dao::Raw<Message>(*DB.DB, kDueSelection);
  if (!rows) {
    Error err("queryMsg{query msg exec sql err}==%v", rows.Err());
    pkg::log::Errorf("%v", err);
    return err;
  }
  return rows;
}

MaybeError Service::UpdateMessage(const Message& message) const {
  auto found = FirstMsgType(message.ServiceID, message.PastureID, message.SysName);
  if (!found) return found.Err();
  const MessageTypeReq& type = *found;

  dao::Conditions changes;
  auto count_push = [&] {
    changes.emplace("push_count", message.PushCount + 1);
    changes.emplace("updated_at", pkg::util::NowMillis(DB.DB->Zone()));
  };
  if (type.RemindType == 1) {
    changes.emplace("status", int64_t{1});
  } else if (type.RemindType == 2 && (type.CycleType == 1 || type.CycleType == 3)) {
    changes.emplace("status", int64_t{1});
  } else if (type.RemindType == 2) {
    count_push();
    if (message.PushCount + 1 >= type.PushLimit) changes.emplace("status", int64_t{1});
  } else if (type.RemindType == 3) {
    count_push();
  }
  auto updated = dao::UpdateColumns(*DB.DB, "message", changes, {{"id", message.ID}});
  if (!updated) {
    Error err("UpdateMessage.update=", updated.Err());
    pkg::log::Errorf("%v", err);
    return err;
  }
  return std::nullopt;
}

void Service::SendMessage(std::stop_token stop) {
  // A run still under way keeps the next firing from sending the same
  // messages a second time.
  if (run_under_way_.exchange(true)) {
    pkg::log::Infof("SendMessage{skipped: the previous run is still under way}");
    if (metrics_) metrics_->RunSkipped();
    return;
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{run_under_way_};

  auto start = std::chrono::steady_clock::now();
  auto rows = QueryMsg();
  if (!rows) {
    if (metrics_) metrics_->RunFailed(std::chrono::steady_clock::now() - start);
    return;
  }
  struct Report {
    JobMetrics* metrics;
    size_t due;
    std::chrono::steady_clock::time_point start;
    ~Report() {
      if (metrics) metrics->RunDone(due, std::chrono::steady_clock::now() - start);
    }
  } report{metrics_, rows->size(), start};
  if (rows->empty()) return;
  pkg::log::Infof("SendMessage{query msgs===%v", *rows);
  std::set<int64_t> sent;  // a message due by several types goes out once
  for (const Message& row : *rows) {
    if (stop.stop_requested()) return;
    if (sent.insert(row.ID).second) SendRow(row);
  }
}

std::unique_ptr<pkg::util::MinuteScheduler> JobInit(Service& service) {
  return std::make_unique<pkg::util::MinuteScheduler>(
      30, [&service](std::stop_token stop) { service.SendMessage(stop); });
}

}  // namespace wxnotice::apiserver::service
