#include "pkg/util/scheduler.h"

#include <iostream>
#include <sstream>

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

MinuteScheduler::MinuteScheduler(int second, Job job)
    : second_(second), job_(std::move(job)), ticker_([this](std::stop_token stop) { Tick(stop); }) {}

MinuteScheduler::~MinuteScheduler() { Stop(); }

void MinuteScheduler::Tick(std::stop_token stop) {
  auto next = NextAtSecond(std::chrono::system_clock::now(), second_);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The system clock, not the steady one: firings follow the wall clock.
    changed_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    auto now = std::chrono::system_clock::now();
    if (now < next) continue;  // woken early
    Reap();
    Fire();
    next = NextAtSecond(std::max(now, next), second_);
  }
}

void MinuteScheduler::Fire() {
  last_firing_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  Run& run = runs_.emplace_back();
  run.thread = std::jthread([this, &run, stop = runs_stop_.get_token()] {
    RunReportingFailures([&] { job_(stop); }, "scheduled job");
    std::lock_guard lock(mu_);
    run.done = true;
    changed_.notify_all();
  });
}

void MinuteScheduler::Reap() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void MinuteScheduler::RequestStop() {
  ticker_.request_stop();
  runs_stop_.request_stop();
}

bool MinuteScheduler::WaitIdle(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, until, [this] {
    for (const Run& run : runs_) {
      if (!run.done) return false;
    }
    return true;
  });
}

void MinuteScheduler::Stop() {
  RequestStop();
  if (ticker_.joinable()) ticker_.join();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] {
    for (const Run& run : runs_) {
      if (!run.done) return false;
    }
    return true;
  });
  Reap();
}

std::optional<std::chrono::system_clock::time_point> MinuteScheduler::LastFiring() const {
  int64_t nanos = last_firing_.load();
  if (nanos == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)));
}

size_t MinuteScheduler::Running() const {
  std::lock_guard lock(mu_);
  size_t running = 0;
  for (const Run& run : runs_) running += run.done ? 0 : 1;
  return running;
}

}  // namespace wxnotice::pkg::util
