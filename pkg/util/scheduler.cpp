#include "pkg/util/scheduler.h"

#include <iostream>
#include <sstream>
#include <thread>

#include <boost/stacktrace.hpp>

namespace wxnotice::pkg::util {

std::chrono::system_clock::time_point NextAtSecond(std::chrono::system_clock::time_point after,
                                                   int second) {
  using namespace std::chrono;
  auto next = floor<minutes>(after) + seconds(second);
  if (next <= after) next += minutes(1);
  return next;
}

void RunReportingFailures(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::ostringstream report;
    report << what << " failed: " << e.what() << '\n' << boost::stacktrace::stacktrace();
    std::cerr << report.str() << std::flush;
  } catch (...) {
    std::ostringstream report;
    report << what << " failed with an unknown exception\n" << boost::stacktrace::stacktrace();
    std::cerr << report.str() << std::flush;
  }
}

void StartMinutely(int second, std::function<void()> job) {
  std::thread([second, job = std::move(job)] {
    auto next = NextAtSecond(std::chrono::system_clock::now(), second);
    while (true) {
      std::this_thread::sleep_until(next);
      auto now = std::chrono::system_clock::now();
      if (now < next) continue;  // woken early
      std::thread([job] { RunReportingFailures(job, "scheduled job"); }).detach();
      next = NextAtSecond(std::max(now, next), second);
    }
  }).detach();
}

}  // namespace wxnotice::pkg::util
