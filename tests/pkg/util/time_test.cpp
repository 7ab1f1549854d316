/*
 * Checks RFC 3339 formatting and parsing with cctz zones, and the millisecond rounding of
 * NowMillis under a test clock.
 */
#include "pkg/util/time.h"

#include <gtest/gtest.h>

namespace wxnotice::pkg::util {
namespace {

TEST(Rfc3339, OnlyTheFractionNeededAndZForUtc) {
  cctz::time_zone shanghai;
  ASSERT_TRUE(cctz::load_time_zone("Asia/Shanghai", &shanghai));
  auto at = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::microseconds(0);
  // The zero Time formats as year 1 in UTC. A fraction appears only when it is not zero, without
  // trailing zeros, and UTC is written as Z.
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{at, cctz::utc_time_zone()}), "2024-05-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{at + std::chrono::milliseconds(120), shanghai}),
            "2024-05-01T08:00:00.12+08:00");

  // Parsing keeps the instant that the written offset gives, whatever zone is passed.
  auto parsed = ParseRFC3339("2024-05-01T08:00:00.12+08:00", cctz::utc_time_zone());
  ASSERT_TRUE(parsed.Ok());
  EXPECT_EQ(parsed->instant, at + std::chrono::milliseconds(120));
  EXPECT_TRUE(ParseRFC3339("2024-05-01T00:00:00Z", shanghai).Ok());
  // A blank in place of T is refused.
  EXPECT_FALSE(ParseRFC3339("2024-05-01 00:00:00", shanghai).Ok());
  EXPECT_FALSE(ParseRFC3339("yesterday", shanghai).Ok());
}

TEST(NowMillis, RoundsToTheNearestMillisecond) {
  SetClockForTesting([] {
    // 123.6 ms past the second rounds up to 124 ms.
    return std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'600));
  });
  EXPECT_EQ(NowMillis(cctz::utc_time_zone()).instant.time_since_epoch().count(),
            1'700'000'000'124'000);
  // nullptr clears the test clock, as LogTest's TearDown does.
  SetClockForTesting(nullptr);
}

}  // namespace
}  // namespace wxnotice::pkg::util
