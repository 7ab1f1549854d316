/*
 * Runs a job on wall-clock firings: a ticker thread sleeps until each time NextFiring computes,
 * then starts the job on a thread of its own and records it in a list of runs. The run list is
 * shared under mu_, and changed_ is signalled when a run finishes, so WaitIdle and Stop can wait
 * for it to drain. Finished runs are joined by the ticker before each firing and by Stop. One stop
 * source reaches every run.
 */
#include "pkg/util/scheduler.h"

#include <iostream>
#include <sstream>

#include <boost/stacktrace.hpp>

namespace wxnotice::pkg::util {

std::chrono::system_clock::time_point NextFiring(std::chrono::system_clock::time_point after, int second,
                                                 std::chrono::seconds period) {
  using namespace std::chrono;
  // The minute's first firing at or before the start of the minute.
  auto next = floor<minutes>(after) + seconds(second % period.count()) - period;
  // Example: after 10:00:47, second 30, period 60 s gives 9:59:30 above, then 77/60+1 = 2 periods,
  // so 10:01:30; an `after` of exactly 10:00:30 also gives 10:01:30.
  next += ((after - next) / period + 1) * period;
  return next;
}

void RunReportingFailures(const std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::ostringstream report;
    // The trace is taken in the handler, so it shows the path to this call and not the throw site.
    report << what << " failed: " << e.what() << '\n' << boost::stacktrace::stacktrace();
    std::cerr << report.str() << std::flush;
  } catch (...) {
    std::ostringstream report;
    report << what << " failed with an unknown exception\n" << boost::stacktrace::stacktrace();
    std::cerr << report.str() << std::flush;
  }
}

PeriodicScheduler::PeriodicScheduler(int second, std::chrono::seconds period, Job job)
    : second_(second), period_(period), job_(std::move(job)), ticker_([this](std::stop_token stop) { Tick(stop); }) {}

PeriodicScheduler::~PeriodicScheduler() { Stop(); }

void PeriodicScheduler::Tick(std::stop_token stop) {
  auto next = pkg::util::NextFiring(std::chrono::system_clock::now(), second_, period_);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The system clock, not the steady one: firings follow the wall clock.
    changed_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    auto now = std::chrono::system_clock::now();
    // Run completions notify changed_ too, so a wake-up before next is possible.
    if (now < next) continue;  // woken early
    Reap();
    Fire();
    // Counting from now skips firings missed during a stall: next 10:00:30, now 10:03:10 gives
    // 10:03:30.
    next = pkg::util::NextFiring(std::max(now, next), second_, period_);
  }
}

void PeriodicScheduler::Fire() {
  last_firing_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A list keeps `run` valid while other runs are added or erased; done is set under mu_, which
  // Tick holds here.
  Run& run = runs_.emplace_back();
  run.thread = std::jthread([this, &run, stop = runs_stop_.get_token()] {
    RunReportingFailures([&] { job_(stop); }, "scheduled job");
    std::lock_guard lock(mu_);
    run.done = true;
    changed_.notify_all();
  });
}

void PeriodicScheduler::Reap() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void PeriodicScheduler::RequestStop() {
  ticker_.request_stop();
  runs_stop_.request_stop();
}

bool PeriodicScheduler::WaitIdle(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, until, [this] {
    for (const Run& run : runs_) {
      if (!run.done) return false;
    }
    return true;
  });
}

void PeriodicScheduler::Stop() {
  RequestStop();
  // Joined before mu_ is locked, since the ticker needs mu_ to leave its wait; afterwards no new
  // run can appear.
  if (ticker_.joinable()) ticker_.join();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] {
    for (const Run& run : runs_) {
      if (!run.done) return false;
    }
    return true;
  });
  // A second Stop (the destructor's) finds the ticker unjoinable and no runs, and returns at once.
  Reap();
}

std::optional<std::chrono::system_clock::time_point> PeriodicScheduler::LastFiring() const {
  int64_t nanos = last_firing_.load();
  if (nanos == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)));
}

std::chrono::system_clock::time_point PeriodicScheduler::NextFiring() const {
  return pkg::util::NextFiring(std::chrono::system_clock::now(), second_, period_);
}

size_t PeriodicScheduler::Running() const {
  std::lock_guard lock(mu_);
  size_t running = 0;
  for (const Run& run : runs_) running += run.done ? 0 : 1;
  return running;
}

}  // namespace wxnotice::pkg::util
