/*
 * Checks the scheduler's firing times and its failure-reporting runner. NextFiring gives the first
 * instant strictly after a time whose second matches, optionally on a grid of the period inside
 * each minute. PeriodicScheduler runs a callback at those instants on its own thread, and leaving
 * its scope stops it before the results are read. RunReportingFailures runs a job and reports an
 * exception instead of passing it on.
 */
#include "pkg/util/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wxnotice::pkg::util {
namespace {

using namespace std::chrono;

// Exactly :30 is not after itself, so the answer is the next minute's :30, and 59:45 crosses the
// hour.
TEST(NextFiring, NextMatchingSecondStrictlyAfter) {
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
    EXPECT_EQ(NextFiring(minute + c.after, 30), minute + c.want);
  }
}

// The grid is every second congruent to `second` modulo the period. For example, 7 every 15
// seconds fires at :07, :22, :37 and :52, so after :53 comes the next minute's :07, at 67 seconds.
TEST(NextFiring, ShorterPeriodsFireAtTheSameSecondsEveryMinute) {
  auto minute = sys_days{year{2024} / 5 / 1} + hours(8);
  struct {
    int second;
    seconds period;
    system_clock::duration after;
    system_clock::duration want;
  } cases[] = {
      {30, seconds(5), seconds(0), seconds(5)},
      {30, seconds(5), seconds(2) + milliseconds(500), seconds(5)},
      {30, seconds(5), seconds(29) + milliseconds(999), seconds(30)},
      {30, seconds(5), seconds(59) + milliseconds(1), seconds(60)},
      {30, seconds(1), seconds(7) + milliseconds(3), seconds(8)},
      {30, seconds(20), seconds(11), seconds(30)},
      {30, seconds(20), seconds(50), seconds(70)},
      {30, seconds(30), seconds(30), seconds(60)},
      {7, seconds(15), seconds(0), seconds(7)},
      {7, seconds(15), seconds(53), seconds(67)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextFiring(minute + c.after, c.second, c.period), minute + c.want)
        << c.second << " every " << c.period.count() << "s after " << duration_cast<milliseconds>(c.after).count();
  }
}

TEST(PeriodicScheduler, FiresEveryPeriodOnTheGrid) {
  std::mutex mu;
  std::vector<system_clock::time_point> firings;
  {
    // A period of one second fires every second; the 30 only sets the grid's offset.
    PeriodicScheduler scheduler(30, seconds(1), [&](std::stop_token) {
      std::lock_guard lock(mu);
      firings.push_back(system_clock::now());
    });
    auto expected = scheduler.NextFiring();
    // The first firing is at most a second away.
    EXPECT_LE(expected - system_clock::now(), seconds(1));
    // 2.6 seconds spans at least two whole seconds; the block's end destroys the scheduler before
    // firings is read.
    std::this_thread::sleep_for(milliseconds(2600));
  }
  ASSERT_GE(firings.size(), 2u);
  for (auto at : firings) {
    // The time past the last whole second; a firing on the grid is late only by thread wake-up
    // time.
    auto late = at - floor<seconds>(at);
    EXPECT_LT(late, milliseconds(800)) << "fired on the second, not between";
  }
}

TEST(RunReportingFailures, KeepsTheCallerAlive) {
  std::atomic<int> runs{0};
  testing::internal::CaptureStderr();
  // The job throws out_of_range, yet the call returns normally and writes the message with the job
  // name to stderr.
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
