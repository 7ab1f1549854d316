/*
 * Checks Sprintf and Sprint. Values described by a static Fields tuple print as records, maps
 * print sorted by key, sequences print in brackets and times print with their zone. Missing and
 * surplus arguments leave markers in the text.
 */
#include "pkg/util/format.h"

#include <gtest/gtest.h>

namespace wxnotice::pkg::util {
namespace {

struct Item {
  int64_t ID = 0;
  std::string Name;
  Time At;
  bool status = false;
  // Each F entry names a member, its pointer and a json key; status is built as a Field directly
  // with empty tags, and %+v still prints it under its name.
  static constexpr auto Fields() {
    return std::make_tuple(F("ID", &Item::ID, "id"), F("Name", &Item::Name, "name"),
                           F("At", &Item::At, "at"),
                           Field<Item, bool>{"status", &Item::status, "", "", ""});
  }
};

// %v prints the fields space-separated inside braces, and %+v adds the names, with & for a
// pointer. The zero Time prints as year 1 in UTC, and an empty optional vector prints like an
// empty one. A wrapped Error prints its context, a colon and the cause, and %% yields one percent
// sign.
TEST(Sprintf, DefaultForms) {
  Item item{3, "a b", {}, false};
  std::map<std::string, int64_t> conds{{"sys_name", 1}, {"pasture_id", 2}};
  std::vector<Item> items{item, item};
  struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("%v", item), "{3 a b 0001-01-01 00:00:00 +0000 UTC false}"},
      {Sprintf("%+v", &item), "&{ID:3 Name:a b At:0001-01-01 00:00:00 +0000 UTC status:false}"},
      {Sprintf("q===%v", conds), "q===map[pasture_id:2 sys_name:1]"},
      {Sprintf("%v", std::map<std::string, int64_t>{}), "map[]"},
      {Sprintf("%v", std::map<std::string, std::variant<int64_t, std::string>>{
                         {"sys_name", std::string("farm")}, {"pasture_id", int64_t{12}}}),
       "map[pasture_id:12 sys_name:farm]"},
      {Sprintf("%v", items), "[{3 a b 0001-01-01 00:00:00 +0000 UTC false} {3 a b 0001-01-01 00:00:00 +0000 UTC false}]"},
      {Sprintf("%s|%d|%v", std::string("t"), int64_t{42}, true), "t|42|true"},
      {Sprintf("%v", Error("ctx", Error("cause"))), "ctx: cause"},
      {Sprintf("100%% %v"), "100% %!v(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", std::optional<std::vector<std::string>>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, TimeWithFractionAndZone) {
  cctz::time_zone shanghai;
  ASSERT_TRUE(cctz::load_time_zone("Asia/Shanghai", &shanghai));
  // The zone comes from the Time: 01:00:00.250 UTC prints as 09:00:00.25 +0800, with the
  // fraction's trailing zero dropped.
  Time t{kZeroInstant, shanghai};
  t.instant = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(1) +
              std::chrono::milliseconds(250);
  EXPECT_EQ(Sprintf("%v", t), "2024-05-01 09:00:00.25 +0800 CST");
}

// A blank goes between two neighbours only when neither is text: 1 and 2 get one, "n=" and 3 do
// not.
TEST(Sprint, BlankOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint(std::string("a"), std::string("b")), "ab");
  EXPECT_EQ(Sprint("n=", 3), "n=3");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("x", 1, 2), "x1 2");
}

}  // namespace
}  // namespace wxnotice::pkg::util
