#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <cctz/time_zone.h>

#include "pkg/util/error.h"

namespace wxnotice::pkg::util {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01 00:00:00 UTC, the zero point in time.
inline constexpr Micros kZeroInstant =
    std::chrono::sys_days{std::chrono::year{1} / 1 / 1} + std::chrono::microseconds{0};

// A point in time together with the zone it is shown in.
struct Time {
  Micros instant = kZeroInstant;
  cctz::time_zone zone = cctz::utc_time_zone();

  bool IsZero() const { return instant == kZeroInstant; }
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
};

// The service's clock. Tests may replace it; nothing else does.
using ClockFn = std::chrono::system_clock::time_point (*)();
std::chrono::system_clock::time_point ClockNow();
void SetClockForTesting(ClockFn fn);  // nullptr restores the system clock

// The current time in zone, rounded to the nearest millisecond.
Time NowMillis(const cctz::time_zone& zone);

// RFC 3339 with only the fractional digits needed; "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// Reads RFC 3339 text; the result is shown in `zone`.
Result<Time> ParseRFC3339(std::string_view text, const cctz::time_zone& zone);

// "2006-01-02 15:04:05.5 +0800 CST": the log's default form of a time.
std::string FormatDefault(const Time& t);

// "YYYY-MM-DD HH:MM:SS[.ffffff]" in t's zone, as sent to the database.
std::string FormatSql(const Time& t);

// Loads a zone by name: "UTC", "Local" or a time-zone database name.
Result<cctz::time_zone> LoadZone(std::string_view name);

}  // namespace wxnotice::pkg::util
