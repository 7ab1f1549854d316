/*
 * Describes a message type's sending rule as a sentence in English or Chinese. RuleInWords first
 * classifies the type with service::ReminderOf. It then checks Never, which yields "never
 * (reason)" with a reason from NeverReason, before building either delay text (after posting,
 * repeats, limit, earliest time) or calendar text (which days, at what time). A note is appended
 * when the push time is not HH:MM. Phrases come from the kEn and kZh tables, and their `{}` slots
 * are filled by Format.
 */
#include "apiserver/admin/rules.h"

#include <algorithm>

#include "apiserver/model/push_time.h"

namespace wxnotice::apiserver::admin {
namespace {

using model::MessageType;
using service::ReminderKind;

// kEn and kZh fill these fields by position, so a new phrase must be added at the same place in
// the struct and in both tables.
struct Words {
  std::string_view at_once, after, then_every, then_every_minute, at_most, once, not_before, never, every_day,
      weekly, monthly, first_day, at, odd_time;
  std::string_view weekdays[7];
};

constexpr Words kEn = {
    "at once",
    "{} minutes after posting",
    ", then every {} minutes",
    ", then every minute",
    ", at most {} times",
    ", once",
    ", not before {}",
    "never ({})",
    "every day",
    "every {}",
    "days 1 to {} of each month",
    "day 1 of each month",
    " at {}",
    " (the push time \"{}\" is not HH:MM and is compared as text)",
    {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"},
};

constexpr Words kZh = {
    "立即发送",
    "发布 {} 分钟后发送",
    "，之后每 {} 分钟一次",
    "，之后每分钟一次",
    "，最多 {} 次",
    "，仅一次",
    "，不早于 {}",
    "从不发送（{}）",
    "每天",
    "每{}",
    "每月 1 日至 {} 日",
    "每月 1 日",
    " {}",
    "（发送时间“{}”不是 HH:MM 格式，按文本比较）",
    {"周一", "周二", "周三", "周四", "周五", "周六", "周日"},
};

// A push time that no time of day reaches holds its messages back for ever.
bool PushTimeNeverReached(const MessageType& t) {
  // Only remind types 2 and 3 use the push time. When its first reachable minute is at or beyond
  // kMinutesPerDay, no minute of any day reaches it.
  return (t.RemindType == 2 || t.RemindType == 3) && model::FirstMinuteReached(t.PushTime) >= model::kMinutesPerDay;
}

// Why a type is never due, for "never (...)".
std::string NeverReason(const MessageType& t, ReminderKind kind, Lang lang) {
  bool en = lang == Lang::kEn;
  auto n = [](int64_t v) { return std::to_string(v); };
  if (PushTimeNeverReached(t)) {
    return en ? "the push time \"" + t.PushTime + "\" is never reached" : "发送时间“" + t.PushTime + "”永远不会到达";
  }
  // The reasons are checked in the same order as in Never: the push time first, then kind-specific
  // limits. The remind-type fallbacks cover kNever.
  switch (kind) {
    case ReminderKind::kDelayedRepeat:
      return en ? "at most " + n(t.PushLimit) + " times" : "最多 " + n(t.PushLimit) + " 次";
    case ReminderKind::kWeekly: return en ? "weekday " + n(t.PushDate) + " does not exist" : "不存在星期 " + n(t.PushDate);
    case ReminderKind::kMonthly: return en ? "day " + n(t.PushDate) + " of the month" : "每月第 " + n(t.PushDate) + " 日";
    default: break;
  }
  if (t.RemindType < 1 || t.RemindType > 3) {
    return en ? "remind type " + n(t.RemindType) + " is unknown" : "提醒类型 " + n(t.RemindType) + " 未知";
  }
  if (t.RemindType == 2) {
    return en ? "cycle type " + n(t.CycleType) + " is unknown" : "循环类型 " + n(t.CycleType) + " 未知";
  }
  return en ? "date type " + n(t.DateType) + " is unknown" : "日期类型 " + n(t.DateType) + " 未知";
}

// Whether the rule's values leave no moment at which a message is due.
bool Never(const MessageType& t, ReminderKind kind) {
  if (PushTimeNeverReached(t)) return true;
  switch (kind) {
    case ReminderKind::kNever: return true;
    case ReminderKind::kDelayedRepeat: return t.PushLimit <= 0;
    case ReminderKind::kWeekly: return t.PushDate < 1 || t.PushDate > 7;
    case ReminderKind::kMonthly: return t.PushDate < 1;
    default: return false;
  }
}

}  // namespace

std::string RuleInWords(const MessageType& t, Lang lang) {
  const Words& w = lang == Lang::kEn ? kEn : kZh;
  const ReminderKind kind = service::ReminderOf(t);
  if (Never(t, kind)) return Format(w.never, {NeverReason(t, kind, lang)});
  // The note appears only for a non-empty push time that PushTimeMinute cannot read.
  std::string odd = !t.PushTime.empty() && !model::PushTimeMinute(t.PushTime) ? Format(w.odd_time, {t.PushTime}) : "";
  const std::string push_time = model::NormalizedPushTime(t.PushTime);
  // An at-once type ignores both the push time and the note.
  if (kind == ReminderKind::kAtOnce) return std::string(w.at_once);

  const bool repeats = kind == ReminderKind::kDelayedRepeat;
  if (repeats || kind == ReminderKind::kDelayedOnce) {
    // Before the first push the interval counts from posting too, so the
    // first push waits for the longer of the two.
    int64_t first = repeats ? std::max(t.DelayTime, t.IntervalTime) : t.DelayTime;
    std::string out = first > 0 ? Format(w.after, {std::to_string(first)}) : std::string(w.at_once);
    if (repeats) {
      // Never has already ruled out a limit of 0 or less, so 1 is the only single-send case.
      if (t.PushLimit == 1) {
        out += w.once;
      } else {
        // An interval of 1 or less reads as "every minute".
        out += t.IntervalTime > 1 ? Format(w.then_every, {std::to_string(t.IntervalTime)})
                                  : std::string(w.then_every_minute);
        out += Format(w.at_most, {std::to_string(t.PushLimit)});
      }
    }
    if (!t.PushTime.empty()) out += Format(w.not_before, {push_time});
    return out + odd;
  }

  std::string days;
  // A monthly day of 31 or more covers every day of any month, so it reads as every day.
  if (kind == ReminderKind::kDaily || (kind == ReminderKind::kMonthly && t.PushDate >= 31)) {
    days = w.every_day;
  } else if (kind == ReminderKind::kWeekly) {
    // Never has already ruled out weekly PushDate values outside 1..7, so the index falls in 0..6.
    days = Format(w.weekly, {std::string(w.weekdays[t.PushDate - 1])});
  } else {
    // PushDate 1 gives "day 1 of each month", and 5 gives "days 1 to 5 of each month".
    days = t.PushDate == 1 ? std::string(w.first_day) : Format(w.monthly, {std::to_string(t.PushDate)});
  }
  if (!t.PushTime.empty()) days += Format(w.at, {push_time});
  return days + odd;
}

}  // namespace wxnotice::apiserver::admin
