#pragma once

#include <chrono>
#include <functional>

namespace wxnotice::pkg::util {

// The next time after `after` whose second within the minute is `second`.
std::chrono::system_clock::time_point NextAtSecond(std::chrono::system_clock::time_point after,
                                                   int second);

// Fires job at the given second of every minute, each firing on a thread
// of its own that does not wait for earlier ones. A firing missed while
// the process stood still is not made up. An exception escaping a run is
// written with a stack trace to standard error and ends that run only.
// Returns at once; the scheduler runs until the process ends.
void StartMinutely(int second, std::function<void()> job);

// Runs fn, writing what escapes it (with a stack trace) to standard error.
void RunReportingFailures(const std::function<void()>& fn, const char* what);

}  // namespace wxnotice::pkg::util
