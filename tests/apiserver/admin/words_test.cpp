// The words and texts of the operators' pages, without a database: type
// rules, errcodes, languages, search times, field order, sessions.
#include <gtest/gtest.h>

#include "apiserver/admin/errcodes.h"
#include "apiserver/admin/i18n.h"
#include "apiserver/admin/pages.h"
#include "apiserver/admin/rules.h"
#include "apiserver/admin/session.h"
#include "apiserver/service/operator_views.h"

namespace wxnotice::apiserver::admin {
namespace {

using model::MessageType;

// Builds a MessageType with only the rule fields set. The cases below pass arguments by position
// in the order remind, date, cycle, delay, push_date, push_time, interval, limit, so Type(2, 0, 2,
// 30, 0, "", 10, 3) means remind type 2, cycle type 2, a delay of 30, an interval of 10 and a
// limit of 3.
MessageType Type(int64_t remind, int64_t date, int64_t cycle, int64_t delay, int64_t push_date,
                 std::string push_time, int64_t interval, int64_t limit) {
  MessageType t;
  t.RemindType = remind;
  t.DateType = date;
  t.CycleType = cycle;
  t.DelayTime = delay;
  t.PushDate = push_date;
  t.PushTime = std::move(push_time);
  t.IntervalTime = interval;
  t.PushLimit = limit;
  return t;
}

// The expected texts show that a repeating rule's first push comes after the larger of delay and
// interval (30 and 10 give 30, 5 and 10 give 10). A push date of 31 under date type 3 reads as
// every day. Out-of-range values must produce "never" with the reason rather than an error.
TEST(RuleInWords, FollowsTheDueRules) {
  struct {
    MessageType type;
    const char* en;
    const char* zh;
  } cases[] = {
      {Type(1, 0, 0, 0, 0, "", 0, 0), "at once", "立即发送"},
      {Type(2, 0, 2, 30, 0, "", 10, 3), "30 minutes after posting, then every 10 minutes, at most 3 times",
       "发布 30 分钟后发送，之后每 10 分钟一次，最多 3 次"},
      // Before the first push the interval counts from posting as well.
      {Type(2, 0, 2, 0, 0, "", 10, 3), "10 minutes after posting, then every 10 minutes, at most 3 times",
       "发布 10 分钟后发送，之后每 10 分钟一次，最多 3 次"},
      {Type(2, 0, 2, 5, 0, "", 10, 1), "10 minutes after posting, once", "发布 10 分钟后发送，仅一次"},
      {Type(2, 0, 2, 5, 0, "", 10, 0), "never (at most 0 times)", "从不发送（最多 0 次）"},
      {Type(2, 0, 1, 45, 0, "", 0, 0), "45 minutes after posting", "发布 45 分钟后发送"},
      {Type(2, 0, 3, 45, 0, "09:00", 0, 0), "45 minutes after posting, not before 09:00",
       "发布 45 分钟后发送，不早于 09:00"},
      {Type(2, 0, 1, 0, 0, "", 0, 0), "at once", "立即发送"},
      {Type(2, 0, 4, 10, 0, "", 0, 0), "never (cycle type 4 is unknown)", "从不发送（循环类型 4 未知）"},
      {Type(3, 1, 0, 0, 0, "07:15", 0, 0), "every day at 07:15", "每天 07:15"},
      {Type(3, 2, 0, 0, 1, "09:00", 0, 0), "every Monday at 09:00", "每周一 09:00"},
      {Type(3, 2, 0, 0, 7, "18:30", 0, 0), "every Sunday at 18:30", "每周日 18:30"},
      {Type(3, 2, 0, 0, 8, "09:00", 0, 0), "never (weekday 8 does not exist)", "从不发送（不存在星期 8）"},
      {Type(3, 3, 0, 0, 5, "08:30", 0, 0), "days 1 to 5 of each month at 08:30", "每月 1 日至 5 日 08:30"},
      {Type(3, 3, 0, 0, 1, "08:30", 0, 0), "day 1 of each month at 08:30", "每月 1 日 08:30"},
      {Type(3, 3, 0, 0, 31, "08:30", 0, 0), "every day at 08:30", "每天 08:30"},
      {Type(3, 3, 0, 0, 0, "08:30", 0, 0), "never (day 0 of the month)", "从不发送（每月第 0 日）"},
      {Type(3, 1, 0, 0, 0, "", 0, 0), "every day", "每天"},
      // H:MM is a time as HH:MM is; other texts are compared as text.
      {Type(3, 1, 0, 0, 0, "9:00", 0, 0), "every day at 09:00", "每天 09:00"},
      {Type(3, 1, 0, 0, 0, "12", 0, 0), "every day at 12 (the push time \"12\" is not HH:MM and is compared as text)",
       "每天 12（发送时间“12”不是 HH:MM 格式，按文本比较）"},
      {Type(2, 0, 1, 0, 0, "24:00", 0, 0), "never (the push time \"24:00\" is never reached)",
       "从不发送（发送时间“24:00”永远不会到达）"},
      {Type(3, 1, 0, 0, 0, "9:60", 0, 0), "never (the push time \"9:60\" is never reached)",
       "从不发送（发送时间“9:60”永远不会到达）"},
      {Type(4, 0, 0, 0, 0, "", 0, 0), "never (remind type 4 is unknown)", "从不发送（提醒类型 4 未知）"},
  };
  // Both languages are checked on the same type, so a rule whose English and Chinese texts drift
  // apart fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(RuleInWords(c.type, Lang::kEn), c.en);
    EXPECT_EQ(RuleInWords(c.type, Lang::kZh), c.zh);
  }
}

// Codes without their own text fall back to a generic sentence. A missing code, std::nullopt,
// stands for a send that got no platform reply at all, not for an errcode.
TEST(ErrcodeInWords, ExplainsTheCommonOnes) {
  EXPECT_EQ(ErrcodeInWords(43004, Lang::kEn), "the user does not follow the account");
  EXPECT_EQ(ErrcodeInWords(40003, Lang::kEn), "invalid openid (not a user of this account)");
  EXPECT_EQ(ErrcodeInWords(45009, Lang::kEn), "the daily quota of the API is used up");
  EXPECT_EQ(ErrcodeInWords(43004, Lang::kZh), "用户未关注公众号");
  EXPECT_EQ(ErrcodeInWords(99999, Lang::kEn), "another error of the platform");
  EXPECT_EQ(ErrcodeInWords(std::nullopt, Lang::kEn),
            "no answer of the platform (network, HTTP status or time-out)");
}

// English is chosen only when an en tag outranks any zh tag by q-value. Tags match
// case-insensitively ("EN-gb"), q=0 rules a language out, and "eng" is not taken as en. An empty
// or unmatched header falls back to Chinese.
TEST(LangFrom, ChineseUnlessEnglishIsPreferred) {
  struct {
    const char* header;
    Lang want;
  } cases[] = {
      {"", Lang::kZh},
      {"en-US,en;q=0.9", Lang::kEn},
      {"zh-CN,zh;q=0.9,en;q=0.8", Lang::kZh},
      {"fr-FR, en;q=0.5", Lang::kEn},
      {"zh;q=0.3, EN-gb;q=0.7", Lang::kEn},
      {"en;q=0, zh", Lang::kZh},
      {"de, fr", Lang::kZh},
      {"eng", Lang::kZh},
  };
  for (const auto& c : cases) EXPECT_EQ(LangFrom(c.header), c.want) << c.header;
}

// With end_of_day set, the parts the text leaves out are filled with their maximum. A bare date
// gets 23:59:59.999, a minute gets :59.999, and given seconds get .999. Without end_of_day the
// fill is zero and no fraction is added. Unpadded, out-of-range or trailing text yields
// std::nullopt, so nothing else reaches the search.
TEST(SearchTime, TakesDatesAndMinutes) {
  struct {
    const char* text;
    bool end_of_day;
    std::optional<std::string> want;
  } cases[] = {
      {"2026-03-01", false, "2026-03-01 00:00:00"},
      {"2026-03-01", true, "2026-03-01 23:59:59.999"},
      {"2026-03-01T08:30", false, "2026-03-01 08:30:00"},
      {"2026-03-01 08:30", true, "2026-03-01 08:30:59.999"},
      {"2026-03-01 08:30:15", true, "2026-03-01 08:30:15.999"},
      {"2026-03-01 08:30:15", false, "2026-03-01 08:30:15"},
      {"2026-3-1", false, std::nullopt},
      {"2026-13-01", false, std::nullopt},
      {"2026-03-00", false, std::nullopt},
      {"2026-03-01 24:00", true, std::nullopt},
      {"2026-03-01 08:60", true, std::nullopt},
      {"2026-03-01'; drop table message; --", false, std::nullopt},
      {"yesterday", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service::SearchTime(c.text, c.end_of_day), c.want) << c.text;
}

// "first" leads and keywordN sort by their number, so keyword10 follows keyword2. Other names such
// as "note" come before "remark", which ends the list.
TEST(FieldOrder, AsTemplatesShowThem) {
  EXPECT_EQ(FieldOrder({"remark", "keyword10", "keyword2", "first", "keyword1", "note"}),
            (std::vector<std::string>{"first", "keyword1", "keyword2", "keyword10", "note", "remark"}));
}

// Sign takes the expiry time, and Valid takes the current time. A cookie is accepted up to one
// second before its expiry.
TEST(SessionKeys, CookiesAndCsrfTokens) {
  SessionKeys keys("admin-token-1"), other("admin-token-2");
  const int64_t now = 1'800'000'000;
  std::string cookie = keys.Sign(now + kSessionSeconds);
  EXPECT_TRUE(keys.Valid(cookie, now));
  EXPECT_TRUE(keys.Valid(cookie, now + kSessionSeconds - 1));
  EXPECT_FALSE(keys.Valid(cookie, now + kSessionSeconds)) << "expired";
  EXPECT_FALSE(other.Valid(cookie, now)) << "another token's key";
  // An expiry up to a minute past a full session is still accepted, as if from a clock that runs
  // ahead. An hour past it is rejected.
  EXPECT_TRUE(keys.Valid(keys.Sign(now + kSessionSeconds + 60), now)) << "from a clock a minute ahead";
  EXPECT_FALSE(keys.Valid(keys.Sign(now + kSessionSeconds + 3600), now)) << "longer than a session lasts";
  std::string tampered = cookie;
  // Switching the first character between '1' and '2' always changes the cookie, whatever that
  // character was.
  tampered[0] = tampered[0] == '1' ? '2' : '1';
  EXPECT_FALSE(keys.Valid(tampered, now));
  EXPECT_FALSE(keys.Valid("", now));
  // The signing key depends only on the admin token, so a fresh SessionKeys built with the same
  // token validates cookies signed elsewhere.
  EXPECT_TRUE(SessionKeys("admin-token-1").Valid(cookie, now)) << "any instance with the token accepts it";

  // The CSRF token is derived from the cookie, so a token made for another session, or an empty
  // one, does not match.
  EXPECT_TRUE(keys.CsrfMatches(cookie, keys.Csrf(cookie)));
  EXPECT_FALSE(keys.CsrfMatches(cookie, keys.Csrf(keys.Sign(now + 60)))) << "bound to the session";
  EXPECT_FALSE(keys.CsrfMatches(cookie, ""));
  EXPECT_TRUE(keys.TokenMatches("admin-token-1"));
  // The comparison covers the whole token, so a prefix of it is refused.
  EXPECT_FALSE(keys.TokenMatches("admin-token-"));
}

}  // namespace
}  // namespace wxnotice::apiserver::admin
