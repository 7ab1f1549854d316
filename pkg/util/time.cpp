/*
 * Wraps cctz so that times are read and written in the service's fixed text forms. A Time pairs a
 * microsecond instant with the zone it is shown in, and each formatter pads the year to four
 * digits before the rest of the pattern. ClockNow is the source of the current time, and tests can
 * redirect it through an atomic function pointer.
 */
#include "pkg/util/time.h"

#include <atomic>

namespace wxnotice::pkg::util {
namespace {

std::atomic<ClockFn> clock_override{nullptr};

// cctz writes the year without padding; dates here always have four digits.
std::string PaddedYear(const Time& t) {
  std::string year = cctz::format("%Y", t.instant, t.zone);
  // Year 999 formats as "999" and becomes "0999"; negative years are left as they are.
  if (year.size() < 4 && year[0] != '-') year.insert(0, 4 - year.size(), '0');
  return year;
}

}  // namespace

std::chrono::system_clock::time_point ClockNow() {
  if (auto fn = clock_override.load(std::memory_order_relaxed)) return fn();
  return std::chrono::system_clock::now();
}

void SetClockForTesting(ClockFn fn) { clock_override.store(fn); }

Time NowMillis(const cctz::time_zone& zone) {
  // Rounded before widening, so the microsecond digits are zero: 12.3456 ms becomes 12345000 ns,
  // shown as .012345? no, 12 ms.
  auto now = std::chrono::round<std::chrono::milliseconds>(ClockNow());
  return Time{std::chrono::time_point_cast<std::chrono::microseconds>(now), zone};
}

std::string FormatRFC3339(const Time& t) {
  auto lookup = t.zone.lookup(t.instant);
  std::string date = PaddedYear(t) + cctz::format("-%m-%dT%H:%M:%E*S", t.instant, t.zone);
  // Any zone whose offset at this instant is zero prints "Z", not just UTC.
  if (lookup.offset == 0) return date + "Z";
  return date + cctz::format("%Ez", t.instant, t.zone);
}

Result<Time> ParseRFC3339(std::string_view text, const cctz::time_zone& zone) {
  Micros instant;
  std::string input(text);
  // cctz reads "Z" as a zero offset for %Ez.
  if (input.size() < 20 || input[10] != 'T' ||
      !cctz::parse("%Y-%m-%dT%H:%M:%E*S%Ez", input, cctz::utc_time_zone(), &instant)) {
    return Error("parsing time \"" + input + "\" as RFC 3339: cannot parse");
  }
  return Time{instant, zone};
}

std::string FormatDefault(const Time& t) {
  return PaddedYear(t) + cctz::format("-%m-%d %H:%M:%E*S %z %Z", t.instant, t.zone);
}

std::string FormatSql(const Time& t) {
  return PaddedYear(t) + cctz::format("-%m-%d %H:%M:%E*S", t.instant, t.zone);
}

Result<cctz::time_zone> LoadZone(std::string_view name) {
  // An empty name is taken as UTC.
  if (name == "UTC" || name.empty()) return cctz::utc_time_zone();
  if (name == "Local") return cctz::local_time_zone();
  cctz::time_zone zone;
  if (!cctz::load_time_zone(std::string(name), &zone)) {
    return Error("unknown time zone " + std::string(name));
  }
  return zone;
}

}  // namespace wxnotice::pkg::util
