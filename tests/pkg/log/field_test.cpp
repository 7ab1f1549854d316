// Values from outside stay on their line and within their bound; floods
// of one error are condensed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/log/condense.h"
#include "pkg/log/log.h"
#include "tests/support/process.h"

namespace wxnotice::pkg::log {
namespace {

using namespace std::chrono_literals;

// Its Fields tuple names each member for the logger, which prints a pointer to it under %+v as
// &{Name:... Id:...}.
struct Forged {
  std::string Name;
  int64_t Id = 0;
  static constexpr auto Fields() {
    return std::make_tuple(util::F("Name", &Forged::Name, "name"), util::F("Id", &Forged::Id, "id"));
  }
};

class FieldTest : public ::testing::Test {
 protected:
  // Closing after each test releases the log file before dir_ is removed.
  void TearDown() override { Close(); }
  // The whole log written with settings, after Close.
  std::string Logged(Config settings) {
    // The configured path is returned and used by Text as the prefix of the file actually written.
    settings.File = (dir_.Path() / "app.log").string();
    EXPECT_FALSE(Init(settings));
    return settings.File;
  }
  // Close flushes the log first; the first file named base plus "." and more is returned whole, or
  // "" if there is none.
  std::string Text(const std::string& base) {
    Close();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      if (entry.path().string().starts_with(base + ".")) return tests::ReadFile(entry.path());
    }
    return "";
  }
  tests::TempDir dir_;
};

// A limit of 0 means no cut. Named escapes are used for \r, \t and \n and \xNN for other control
// bytes, while UTF-8, quotes and backslashes pass unchanged. In "牧场x", 7 bytes, a cut at 4 would
// split 场 (bytes 3 to 5), so it backs off to 3 and leaves out 4.
TEST(SafeField, EscapesControlCharactersAndCutsAtTheBound) {
  struct {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"farm\n2024/05/01 00:00:00 message.cpp:1: [ERROR] forged", 0,
       "farm\\n2024/05/01 00:00:00 message.cpp:1: [ERROR] forged"},
      {std::string("a\r\tb\0c\x1b[31m\x7f", 12), 0, "a\\r\\tb\\x00c\\x1b[31m\\x7f"},
      {"牧场 \"quoted\" \\ kept", 0, "牧场 \"quoted\" \\ kept"},
      {"0123456789abcdef", 10, "0123456789... (6 bytes left out)"},
      {"0123456789", 10, "0123456789"},
      // Never inside a character: "场" is 3 bytes from byte 2.
      {"牧场x", 4, "牧... (4 bytes left out)"},
      // The cut counts bytes as received; escaping comes after it.
      {std::string(8, '\0'), 2, "\\x00\\x00... (6 bytes left out)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeField(c.text, c.limit), c.want) << c.want;
}

TEST_F(FieldTest, OutsideTextCannotForgeALineButTheFormatKeepsItsOwn) {
  auto base = Logged(Config{"info", "", false});
  std::string forged = "farm\n2024/05/01 00:00:00 message.cpp:1: [ERROR] forged";
  // %v prints a map as map[key:value]; the value's newline must come out escaped.
  Infof("query msg type===%v", std::map<std::string, std::string>{{"sys_name", forged}});
  Errorf("InsertMessage: %v", util::Error("Duplicate entry '" + forged + "'"));
  Forged record{forged, 7};
  Infof("callback %+v", &record);
  Info("scene ", forged);
  // A newline in the format string itself is the code's own and is written raw.
  Infof("format\nlines %s", "x");
  std::string text = Text(base);
  EXPECT_EQ(text.find("\n2024/05/01 00:00:00 message.cpp:1"), std::string::npos) << text;
  // Four entries, one line each, plus the format's own line break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  EXPECT_NE(text.find("map[sys_name:farm\\n2024/05/01 00:00:00 message.cpp:1: [ERROR] forged]"),
            std::string::npos);
  EXPECT_NE(text.find("&{Name:farm\\n2024/05/01 00:00:00 message.cpp:1: [ERROR] forged Id:7}"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO] format\nlines x\n"), std::string::npos);
}

// The value is 9008 bytes: a bound of 8 keeps "<xml><To" and leaves out 9000, while 0 keeps it
// all; the short "::1" is never cut.
TEST_F(FieldTest, LongValuesAreCutAtTheConfiguredBound) {
  struct {
    int64_t max_field_bytes;
    std::string want;
  } cases[] = {
      {8, "[INFO] body: <xml><To... (9000 bytes left out) from ::1"},
      {0, "[INFO] body: <xml><To" + std::string(9000, 'x') + " from ::1"},
  };
  for (const auto& c : cases) {
    // Emptied per case so Text finds only this case's log file.
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    Config settings{"info", "", false};
    settings.MaxFieldBytes = c.max_field_bytes;
    auto base = Logged(settings);
    Infof("body: %s from %s", "<xml><To" + std::string(9000, 'x'), "::1");
    std::string text = Text(base);
    EXPECT_NE(text.find(c.want + "\n"), std::string::npos) << c.max_field_bytes << "\n" << text.substr(0, 300);
  }
}

// here and there are on different lines, so they count as two sites. After the first line, repeats
// within 1 s are held back and counted; at t0 + 1s the window has ended, so the next line comes
// through carrying the count of 999. The repeat at 1.5 s stays pending until TakePending hands it
// over with its site, and pending is empty once taken.
TEST(Condenser, LeavesOutRepeatsOfOneSiteWithinTheWindowAndCountsThem) {
  Condenser condenser(1s);
  auto here = std::source_location::current();
  auto there = std::source_location::current();
  auto t0 = Condenser::Clock::now();
  EXPECT_EQ(condenser.Admit("ERROR", here, "db down", t0), "db down");
  for (int i = 0; i < 999; ++i) EXPECT_FALSE(condenser.Admit("ERROR", here, "db down", t0 + 10ms));
  // Another text or another site is its own line.
  EXPECT_EQ(condenser.Admit("ERROR", here, "other", t0 + 20ms), "other");
  EXPECT_EQ(condenser.Admit("ERROR", there, "db down", t0 + 20ms), "db down");
  EXPECT_EQ(condenser.Admit("ERROR", here, "db down", t0 + 1s),
            "db down (999 identical lines left out)");
  EXPECT_FALSE(condenser.Admit("ERROR", here, "db down", t0 + 1500ms));
  auto pending = condenser.TakePending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].text, "1 identical lines left out: db down");
  EXPECT_EQ(pending[0].where.line(), here.line());
  EXPECT_TRUE(condenser.TakePending().empty());
}

// Errors held back during the flood come out either as a count appended to the next admitted line,
// or as a pending count at Close written before the text.
TEST_F(FieldTest, AFloodOfOneErrorWritesALineASecondAndTheCountsAtClose) {
  auto base = Logged(Config{"info", "", false});
  constexpr int kFlood = 300;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    Errorf("InsertMessage: %v", util::Error("Lost connection to server during query"));
    Infof("request %d", i);  // info lines are never condensed
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::string text = Text(base);
  // Every error is either a line or counted in one, or in the count
  // written at the close.
  std::regex line(R"(\[ERROR\] (?:(\d+) identical lines left out: )?InsertMessage: Lost connection to server during query(?: \((\d+) identical lines left out\))?\n)");
  // Lines with the leading count are Close-time counts, not admitted lines, so only their number
  // is added.
  int lines = 0, counted = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    if ((*it)[1].matched) {
      counted += std::stoi((*it)[1]);
      continue;
    }
    ++lines;
    if ((*it)[2].matched) counted += std::stoi((*it)[2]);
  }
  EXPECT_EQ(lines + counted, kFlood) << text.substr(0, 2000);
  // One when it began and one a second since.
  EXPECT_LE(lines, seconds.count() + 1);
  EXPECT_GT(counted, 0);
  // The last info line is there, since info lines pass through while errors are held back.
  EXPECT_NE(text.find("[INFO] request " + std::to_string(kFlood - 1) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace wxnotice::pkg::log
