/*
 * Checks the logger end to end: each test points Init at a file under a fresh temporary directory,
 * logs through Infof, Errorf or Info, and reads back the day file, named from the base path plus a
 * date suffix. The fixture replaces the clock with now_for_test, so every line carries a fixed
 * stamp and a test can move the day across midnight. A second group checks MaskPersonalData
 * directly and through a logged line. Init returns an error value that is empty on success, which
 * is why success is asserted with ASSERT_FALSE.
 */
#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/util/time.h"
#include "tests/support/process.h"

namespace wxnotice::pkg::log {
namespace {

using namespace std::chrono;

// 2024-05-01 23:59:59 in Shanghai, then two seconds later.
system_clock::time_point now_for_test = sys_days{year{2024} / 5 / 1} + hours(15) + minutes(59) + seconds(59);

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures nothing and reads the global on each call, so a test can move
    // now_for_test and later entries see the new time.
    util::SetClockForTesting([] { return now_for_test; });
  }
  void TearDown() override {
    util::SetClockForTesting(nullptr);
    ASSERT_FALSE(Init(Config{"info", "", false}));  // leave nothing pointing into dir_
  }
  // Base sits one directory below dir_, under logs, so a test can delete that directory between
  // entries; Day appends the date that the logger adds to the base name.
  std::string Base() const { return (dir_.Path() / "logs" / "app.log").string(); }
  std::filesystem::path Day(const std::string& date) const { return Base() + "." + date; }

  tests::TempDir dir_;
};

TEST_F(LogTest, LineFormatAndCallerPosition) {
  ASSERT_FALSE(Init(Config{"info", Base(), false}));
  // The line of the Infof call below; the next four calls sit on the following lines, which the
  // expected text counts on.
  int line = __LINE__ + 1;
  Infof("query msg type===%v", std::map<std::string, int64_t>{{"b", 2}, {"a", 1}});
  Errorf("100%");
  Info("x", int64_t{1}, int64_t{2});
  Errorf("ends with newline\n");
  Infof("two\nlines");
  // The stamp shows 23:59:59 for a clock at 15:59:59 UTC, eight hours ahead. The caller is the
  // bare file name and line, and map keys come out sorted. A lone trailing % is kept. Info puts no
  // blank after the text x but one between the two numbers. A trailing newline is not doubled, and
  // a newline inside the format text is written as it is.
  EXPECT_EQ(tests::ReadFile(Day("2024-05-01")),
            "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line) +
                ": [INFO] query msg type===map[a:1 b:2]\n"
                "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line + 1) + ": [ERROR] 100%\n"
                "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line + 2) + ": [INFO] x1 2\n"
                "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line + 3) +
                ": [ERROR] ends with newline\n"
                "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line + 4) + ": [INFO] two\nlines\n");
}

TEST_F(LogTest, LevelThresholds) {
  // Levels match regardless of case, and an empty or unknown name such as verbose still writes
  // info lines, while warn and error drop them; error lines are expected at every level.
  struct {
    std::string level;
    bool info_written;
  } cases[] = {{"debug", true}, {"info", true}, {"", true},     {"Info", true},
               {"verbose", true}, {"warn", false}, {"WARN", false}, {"error", false}};
  for (const auto& c : cases) {
    // Each level starts from an empty directory, so a line written under an earlier level cannot
    // satisfy the search.
    std::filesystem::remove_all(dir_.Path() / "logs");
    ASSERT_FALSE(Init(Config{c.level, Base(), false}));
    Infof("info line %v", 1);
    Errorf("error line");
    std::string text = tests::ReadFile(Day("2024-05-01"));
    EXPECT_EQ(text.find("[INFO] info line 1") != std::string::npos, c.info_written) << c.level;
    EXPECT_NE(text.find("[ERROR] error line"), std::string::npos) << c.level;
  }
}

TEST_F(LogTest, RollsAtTheFirstEntryOfANewDay) {
  ASSERT_FALSE(Init(Config{"info", Base(), false}));
  Infof("before midnight");
  // Two seconds later is 00:00:01 on 2 May in the log's zone, so the next entry opens a new day
  // file.
  now_for_test += seconds(2);
  // The directory vanished meanwhile: the new day's opening makes it again.
  std::filesystem::remove_all(dir_.Path() / "logs");
  Infof("after midnight");
  // now_for_test is shared by every test in this file; putting it back keeps the later ones on 1
  // May.
  now_for_test -= seconds(2);
  // The first day's file went with the deleted directory and is not written again.
  EXPECT_FALSE(std::filesystem::exists(Day("2024-05-01")));
  std::string next = tests::ReadFile(Day("2024-05-02"));
  EXPECT_NE(next.find("2024/05/02 00:00:01 "), std::string::npos);
  EXPECT_NE(next.find("[INFO] after midnight"), std::string::npos);
}

TEST_F(LogTest, BadBasePathsFailAtStart) {
  // A base path ending in a slash has no file name and is refused by Init itself.
  auto err = Init(Config{"info", dir_.Path().string() + "/", false});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "invalid base path");
  auto blocked = dir_.Write("file", "x");  // a file where a directory must go
  // No directory can be made through a regular file, so this Init fails too; only that it fails is
  // checked.
  err = Init(Config{"info", blocked.string() + "/sub/app.log", false});
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace wxnotice::pkg::log

namespace wxnotice::pkg::log {
namespace {

// Eleven-digit numbers keep their first three and last four digits, so 13812345678 becomes
// 138****5678. Ids of 28 characters beginning with o keep their first six characters followed by
// ***. A match counts only when no letter or digit touches it, so x13812345678 and a 12-digit run
// stay. A +86, 86 or 0086 prefix and blanks or hyphens between 3-4-4 groups still mask, and the
// mask keeps the separators.
TEST(MaskPersonalData, MasksPhonesAndOpenIdsStandingAlone) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"Content:13812345678}", "Content:138****5678}"},
      {"<![CDATA[13812345678]]>", "<![CDATA[138****5678]]>"},
      {R"({"touser":"oR8Xk1vT4mQ9zL2wB7nC5yH3dF6a","x":1})", R"({"touser":"oR8Xk1***","x":1})"},
      {"[oR8Xk1vT4mQ9zL2wB7nC5yH3dF6a oA_-k1vT4mQ9zL2wB7nC5yH3dF6b]", "[oR8Xk1*** oA_-k1***]"},
      // Left alone: other lengths, other first characters, longer runs.
      {"id 23812345678 and 1381234567 and 138123456789", "id 23812345678 and 1381234567 and 138123456789"},
      {"x13812345678 oText2 pR8Xk1vT4mQ9zL2wB7nC5yH3dF6a", "x13812345678 oText2 pR8Xk1vT4mQ9zL2wB7nC5yH3dF6a"},
      {"", ""},
      // After an escape sequence of this log or of JSON: a word starts.
      {R"(body: \n13900001111 \r13900001112\t13900001113)", R"(body: \n139****1111 \r139****1112\t139****1113)"},
      {R"(\x0013900001111 \u000a13900001111)", R"(\x00139****1111 \u000a139****1111)"},
      {R"(\noR8Xk1vT4mQ9zL2wB7nC5yH3dF6a)", R"(\noR8Xk1***)"},
      // The country code, with or without "+" or "00", and blanks or
      // hyphens between the groups.
      {"+8613812345679 8613812345679 008613812345679", "+86138****5679 86138****5679 0086138****5679"},
      {"+86 138 1234 5679, +86-138-1234-5679", "+86 138 **** 5679, +86-138-****-5679"},
      {"138-1234-5670 138 1234 5670 1381234-5670", "138-****-5670 138 **** 5670 138****-5670"},
      {"tel:(+86)13812345679", "tel:(+86)138****5679"},
      // Still left alone: longer numbers, other country codes, odd groups.
      {"+8513812345679 86138123456790 13-812345679", "+8513812345679 86138123456790 13-812345679"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPersonalData(c.text), c.want) << c.text;
}

// A value escaped into a line is masked as well: a newline before a number
// does not hide it.
TEST(MaskPersonalData, EscapedValuesInALine) {
  // Reads the whole directory, because the day file's name carries the date suffix.
  tests::TempDir dir;
  std::string base = (dir.Path() / "app.log").string();
  ASSERT_FALSE(Init(Config{"info", base, false}));
  // The value holds a real newline, which appears in the log as the two characters \n; the digits
  // after it are still masked.
  Infof("body: %s", std::string("{\"content\":\"\n13900001111\",\"to\":\"+86 139-0000-1112\"}"));
  Infof("body: &{%s}", std::string("\n13900001113\r\noR8Xk1vT4mQ9zL2wB7nC5yH3dF6a"));
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) text += tests::ReadFile(entry.path());
  // Points the logger away before dir goes out of scope at the end of the test.
  ASSERT_FALSE(Init(Config{"info", "", false}));
  EXPECT_NE(text.find(R"(body: {"content":"\n139****1111","to":"+86 139-****-1112"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(body: &{\n139****1113\r\noR8Xk1***})"), std::string::npos) << text;
  // These fragments could only survive if a value escaped masking: the full numbers, the unmasked
  // groups of the hyphenated one, and a piece of the id's hidden part.
  for (const char* whole : {"13900001111", "00001112", "13900001113", "vT4mQ9"}) {
    EXPECT_EQ(text.find(whole), std::string::npos) << whole << " in " << text;
  }
}

}  // namespace
}  // namespace wxnotice::pkg::log
