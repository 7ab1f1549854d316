#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/model/message_type.h"

// The reminder rules: when the job sends a message of a type, and what a
// push does to the message. The due condition the database evaluates, the
// finishing rule the job applies after a push and the operators' words
// are all read from the one table of rules.
namespace wxnotice::apiserver::service {

// The rule a type asks for, by its remind type and its cycle or date type.
enum class ReminderKind {
  kNever,          // an unknown remind, cycle or date type: never due
  kAtOnce,         // remind type 1
  kDelayedOnce,    // remind type 2, cycle type 1 or 3: once, delay_time after posting
  kDelayedRepeat,  // remind type 2, cycle type 2: then every interval_time, push_limit times
  kDaily,          // remind type 3, date type 1: at push_time every day
  kWeekly,         // remind type 3, date type 2: on weekday push_date (1 Monday to 7 Sunday)
  kMonthly,        // remind type 3, date type 3: on days 1 to push_date of each month
};

// What a push does to its message.
enum class AfterPush {
  kFinish,               // the message is finished
  kCount,                // push_count and updated_at move on; it stays pending
  kCountFinishAtLimit,   // as kCount, and finished once push_count reaches push_limit
};

struct ReminderRule {
  ReminderKind kind;
  int64_t remind_type;
  std::string_view narrowed_by;      // "cycle_type", "date_type", or empty: every type of remind_type
  std::vector<int64_t> narrowed_to;  // the values of narrowed_by the rule takes
  std::string due;                   // SQL over message m and its type mt: due now, by the database's clock
  AfterPush after_push;
};

// Every rule, each type matching at most one.
const std::vector<ReminderRule>& ReminderRules();

// The rule of a type; kNever when none matches.
ReminderKind ReminderOf(const model::MessageType& type);

// Whether a push of a message that had push_count pushes before finishes it.
bool FinishedAfterPush(const model::MessageType& type, int64_t push_count);

// Whether a push counts (push_count and updated_at move on).
bool PushCounts(const model::MessageType& type);

// The due condition of every rule, over message m and its type mt: one
// SQL condition, each rule's selection of types and its due condition.
const std::string& DueRuleSql();

}  // namespace wxnotice::apiserver::service
