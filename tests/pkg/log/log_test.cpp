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

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetClockForTesting([] { return now_for_test; });
  }
  void TearDown() override {
    util::SetClockForTesting(nullptr);
    ASSERT_FALSE(Init(Config{"info", "", false}));  // leave nothing pointing into dir_
  }
  std::string Base() const { return (dir_.Path() / "logs" / "app.log").string(); }
  std::filesystem::path Day(const std::string& date) const { return Base() + "." + date; }

  tests::TempDir dir_;
};

TEST_F(LogTest, LineFormatAndCallerPosition) {
  ASSERT_FALSE(Init(Config{"info", Base(), false}));
  int line = __LINE__ + 1;
  Infof("query msg type===%v", std::map<std::string, int64_t>{{"b", 2}, {"a", 1}});
  Errorf("100%");
  Info("x", int64_t{1}, int64_t{2});
  Errorf("ends with newline\n");
  Infof("two\nlines");
  EXPECT_EQ(Read(Day("2024-05-01")),
            "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line) +
                ": [INFO] query msg type===map[a:1 b:2]\n"
                "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line + 1) + ": [ERROR] 100%\n"
                "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line + 2) + ": [INFO] x1 2\n"
                "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line + 3) +
                ": [ERROR] ends with newline\n"
                "2024/05/01 23:59:59 log_test.cpp:" + std::to_string(line + 4) + ": [INFO] two\nlines\n");
}

TEST_F(LogTest, LevelThresholds) {
  struct {
    std::string level;
    bool info_written;
  } cases[] = {{"debug", true}, {"info", true}, {"", true},     {"Info", true},
               {"verbose", true}, {"warn", false}, {"WARN", false}, {"error", false}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.Path() / "logs");
    ASSERT_FALSE(Init(Config{c.level, Base(), false}));
    Infof("info line %v", 1);
    Errorf("error line");
    std::string text = Read(Day("2024-05-01"));
    EXPECT_EQ(text.find("[INFO] info line 1") != std::string::npos, c.info_written) << c.level;
    EXPECT_NE(text.find("[ERROR] error line"), std::string::npos) << c.level;
  }
}

TEST_F(LogTest, RollsAtTheFirstEntryOfANewDay) {
  ASSERT_FALSE(Init(Config{"info", Base(), false}));
  Infof("before midnight");
  now_for_test += seconds(2);
  // The directory vanished meanwhile: the new day's opening makes it again.
  std::filesystem::remove_all(dir_.Path() / "logs");
  Infof("after midnight");
  now_for_test -= seconds(2);
  EXPECT_FALSE(std::filesystem::exists(Day("2024-05-01")));
  std::string next = Read(Day("2024-05-02"));
  EXPECT_NE(next.find("2024/05/02 00:00:01 "), std::string::npos);
  EXPECT_NE(next.find("[INFO] after midnight"), std::string::npos);
}

TEST_F(LogTest, BadBasePathsFailAtStart) {
  auto err = Init(Config{"info", dir_.Path().string() + "/", false});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "invalid base path");
  auto blocked = dir_.Write("file", "x");  // a file where a directory must go
  err = Init(Config{"info", blocked.string() + "/sub/app.log", false});
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace wxnotice::pkg::log

namespace wxnotice::pkg::log {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPersonalData(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace wxnotice::pkg::log
