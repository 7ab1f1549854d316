/*
 * Checks the pure reminder rules: what ReminderOf, PushCounts and FinishedAfterPush return for
 * each combination of remind, cycle and date type, and how many pushes came before. It also checks
 * two things about the rule table that ReminderRules returns. No type and remind value may match
 * more than one rule, and DueRuleSql must contain each rule's remind type and due condition.
 */
#include "apiserver/service/reminder_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace wxnotice::apiserver::service {
namespace {

// Sets only the four fields the rules read and leaves every other field at its default; a limit of
// 0 is the default when a case gives none.
model::MessageType Type(int64_t remind, int64_t cycle, int64_t date, int64_t limit = 0) {
  model::MessageType type;
  type.RemindType = remind;
  type.CycleType = cycle;
  type.DateType = date;
  type.PushLimit = limit;
  return type;
}

// Traced from the table: a delayed repeat with limit 3 is not finished after 0 earlier pushes but
// is finished after 2, because that push is the third. With limit 1 the first push finishes it,
// and so does any push under limit 0. Daily, weekly and monthly reminders count their pushes but
// never finish, even after 40.
TEST(ReminderRules, WhatAPushDoesByRule) {
  struct {
    model::MessageType type;
    int64_t pushes_before;
    ReminderKind kind;
    bool counts, finished;
  } cases[] = {
      {Type(1, 0, 0), 0, ReminderKind::kAtOnce, false, true},
      {Type(1, 2, 3), 0, ReminderKind::kAtOnce, false, true},  // cycle and date types do not matter
      {Type(2, 1, 0), 0, ReminderKind::kDelayedOnce, false, true},
      {Type(2, 3, 0), 0, ReminderKind::kDelayedOnce, false, true},
      {Type(2, 2, 0, 3), 0, ReminderKind::kDelayedRepeat, true, false},
      {Type(2, 2, 0, 3), 2, ReminderKind::kDelayedRepeat, true, true},
      {Type(2, 2, 0, 1), 0, ReminderKind::kDelayedRepeat, true, true},
      {Type(2, 2, 0, 0), 5, ReminderKind::kDelayedRepeat, true, true},
      {Type(3, 0, 1), 0, ReminderKind::kDaily, true, false},
      {Type(3, 0, 2), 40, ReminderKind::kWeekly, true, false},
      {Type(3, 1, 3), 0, ReminderKind::kMonthly, true, false},
      {Type(0, 1, 1), 0, ReminderKind::kNever, false, false},
      {Type(2, 4, 1), 0, ReminderKind::kNever, false, false},
      {Type(3, 1, 0), 0, ReminderKind::kNever, false, false},
      {Type(4, 1, 1), 0, ReminderKind::kNever, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "remind " << c.type.RemindType << " cycle " << c.type.CycleType << " date "
                                    << c.type.DateType << " after " << c.pushes_before << " pushes");
    EXPECT_EQ(ReminderOf(c.type), c.kind);
    EXPECT_EQ(PushCounts(c.type), c.counts);
    EXPECT_EQ(FinishedAfterPush(c.type, c.pushes_before), c.finished);
  }
}

// Tries every remind value from 0 to 4 against every narrowing value from 0 to 4. A rule with an
// empty narrowed_to accepts any value, so two rules with the same remind_type could only coexist
// if their lists don't overlap.
TEST(ReminderRules, EachTypeMatchesAtMostOneRuleAndTheSqlNamesEveryRule) {
  for (int64_t remind = 0; remind <= 4; ++remind) {
    for (int64_t by = 0; by <= 4; ++by) {
      int matching = 0;
      for (const auto& rule : ReminderRules()) {
        bool takes = rule.narrowed_to.empty() ||
                     std::find(rule.narrowed_to.begin(), rule.narrowed_to.end(), by) != rule.narrowed_to.end();
        matching += rule.remind_type == remind && takes;
      }
      EXPECT_LE(matching, 1) << "remind " << remind << " narrowed to " << by;
    }
  }
  // The match is a plain substring search of the SQL text. Any change to the SQL's spacing or
  // form, such as "mt.remind_type = 2", fails this test even when the SQL means the same.
  for (const auto& rule : ReminderRules()) {
    EXPECT_NE(DueRuleSql().find("mt.remind_type=" + std::to_string(rule.remind_type)), std::string::npos);
    if (!rule.due.empty()) {
      EXPECT_NE(DueRuleSql().find(rule.due), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace wxnotice::apiserver::service
