/*
 * Holds the one table of reminder rules and derives from it both the SQL due condition and the
 * per-type decisions the job applies after a push. MakeRules builds the table once, behind
 * ReminderRules. RuleOf matches a type to the first rule whose remind type is the type's and whose
 * narrowed_by column holds one of narrowed_to. DueRuleSql joins every rule's selection and due
 * text with "or", and is built once on its first call.
 */
#include "apiserver/service/reminder_rules.h"

#include <algorithm>

namespace wxnotice::apiserver::service {
namespace {

using model::MessageType;

// The time of day has reached the type's push time. message_push_minute
// reads H:MM and HH:MM as times and compares any other text as text.
constexpr std::string_view kPushTimeReached = "hour(now())*60+minute(now())>=message_push_minute(mt.push_time)";

// Built on first use: the due SQL is read by other files' constants.
std::vector<ReminderRule> MakeRules() {
  // Both delayed kinds need delay_time minutes since the message was created, and the push time of
  // day reached.
  const std::string delay_passed =
      "timestampdiff(minute,m.created_at,now())>=mt.delay_time and " + std::string(kPushTimeReached);
  // A time-of-day message is due again once its last push lies on an
  // earlier calendar date than today.
  const std::string once_per_day =
      std::string(kPushTimeReached) + " and (m.push_count=0 or date(m.updated_at)<date(now()))";
  // kAtOnce has no narrowing and no due text, so its selection alone makes every remind type 1
  // message due.
  return {
      {ReminderKind::kAtOnce, 1, "", {}, "", AfterPush::kFinish},
      {ReminderKind::kDelayedOnce, 2, "cycle_type", {1, 3}, delay_passed, AfterPush::kFinish},
      {ReminderKind::kDelayedRepeat, 2, "cycle_type", {2},
       delay_passed + " and timestampdiff(minute,m.updated_at,now())>=mt.interval_time and m.push_count<mt.push_limit",
       AfterPush::kCountFinishAtLimit},
      {ReminderKind::kDaily, 3, "date_type", {1}, once_per_day, AfterPush::kCount},
      {ReminderKind::kWeekly, 3, "date_type", {2}, "weekday(now())+1=mt.push_date and " + once_per_day,
       AfterPush::kCount},
      {ReminderKind::kMonthly, 3, "date_type", {3}, "dayofmonth(now())<=mt.push_date and " + once_per_day,
       AfterPush::kCount},
  };
}

// For kDelayedOnce this yields "mt.remind_type=2 and mt.cycle_type in (1,3)"; a rule with empty
// narrowed_by gives just "mt.remind_type=1".
std::string Selection(const ReminderRule& rule) {
  std::string out = "mt.remind_type=" + std::to_string(rule.remind_type);
  if (rule.narrowed_by.empty()) return out;
  out += " and mt." + std::string(rule.narrowed_by) + " in (";
  for (size_t i = 0; i < rule.narrowed_to.size(); ++i) {
    out += (i ? "," : "") + std::to_string(rule.narrowed_to[i]);
  }
  return out + ")";
}

const ReminderRule* RuleOf(const MessageType& type) {
  for (const auto& rule : ReminderRules()) {
    if (rule.remind_type != type.RemindType) continue;
    if (rule.narrowed_by.empty()) return &rule;
    // The table uses only cycle_type and date_type; any other narrowed_by value would be read as
    // DateType.
    int64_t by = rule.narrowed_by == "cycle_type" ? type.CycleType : type.DateType;
    if (std::find(rule.narrowed_to.begin(), rule.narrowed_to.end(), by) != rule.narrowed_to.end()) return &rule;
  }
  return nullptr;
}

}  // namespace

const std::vector<ReminderRule>& ReminderRules() {
  static const std::vector<ReminderRule> rules = MakeRules();
  return rules;
}

ReminderKind ReminderOf(const MessageType& type) {
  const ReminderRule* rule = RuleOf(type);
  return rule ? rule->kind : ReminderKind::kNever;
}

bool FinishedAfterPush(const MessageType& type, int64_t push_count) {
  const ReminderRule* rule = RuleOf(type);
  if (!rule) return false;
  switch (rule->after_push) {
    case AfterPush::kFinish: return true;
    case AfterPush::kCount: return false;
    // push_count counts the pushes before this one, so with push_limit 3 the push that follows 2
    // earlier ones (2+1>=3) finishes the message.
    case AfterPush::kCountFinishAtLimit: return push_count + 1 >= type.PushLimit;
  }
  return false;
}

bool PushCounts(const MessageType& type) {
  const ReminderRule* rule = RuleOf(type);
  return rule && rule->after_push != AfterPush::kFinish;
}

const std::string& DueRuleSql() {
  // out starts as " (" of size 2, so the first rule gets no leading "or", giving for example "
  // ((mt.remind_type=1) or (mt.remind_type=2 and ... and <due>) ...)".
  static const std::string sql = [] {
    std::string out = " (";
    for (const auto& rule : ReminderRules()) {
      if (out.size() > 2) out += " or ";
      out += "(" + Selection(rule) + (rule.due.empty() ? "" : " and " + rule.due) + ")";
    }
    return out + ")";
  }();
  return sql;
}

}  // namespace wxnotice::apiserver::service
