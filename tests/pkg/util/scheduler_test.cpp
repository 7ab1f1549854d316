#include "pkg/util/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace wxnotice::pkg::util {
namespace {

using namespace std::chrono;

TEST(NextAtSecond, NextMatchingSecondStrictlyAfter) {
  auto minute = sys_days{year{2024} / 5 / 1} + hours(8);
  struct {
    system_clock::duration after;
    system_clock::duration want;
  } cases[] = {
      {seconds(0), seconds(30)},
      {seconds(29) + milliseconds(999), seconds(30)},
      {seconds(30), seconds(90)},  // a firing at :30 is followed by the next minute's
      {seconds(31), seconds(90)},
      {minutes(59) + seconds(45), minutes(60) + seconds(30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextAtSecond(minute + c.after, 30), minute + c.want);
  }
}

TEST(RunReportingFailures, KeepsTheCallerAlive) {
  std::atomic<int> runs{0};
  testing::internal::CaptureStderr();
  RunReportingFailures([&] {
    ++runs;
    throw std::out_of_range("index 3");
  }, "job");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(err.find("job failed: index 3"), std::string::npos) << err;
}

}  // namespace
}  // namespace wxnotice::pkg::util
