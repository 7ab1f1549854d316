#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace wxnotice::pkg::util {

// The next firing strictly after `after` of a schedule that fires at
// `second` of every minute and every `period` from there (a period that
// divides the minute, so that every minute fires at the same seconds).
std::chrono::system_clock::time_point NextFiring(std::chrono::system_clock::time_point after, int second,
                                                 std::chrono::seconds period = std::chrono::minutes(1));

// Whether a firing period keeps the same seconds in every minute.
inline bool DividesTheMinute(int64_t period_seconds) {
  return period_seconds >= 1 && period_seconds <= 60 && 60 % period_seconds == 0;
}

// Runs fn, writing what escapes it (with a stack trace) to standard error.
void RunReportingFailures(const std::function<void()>& fn, const char* what);

// Fires a job at the given second of every minute (and every period from
// there when the period is shorter than a minute), each firing on a thread
// of its own that does not wait for earlier ones. A firing missed while the
// process stood still is not made up. An exception escaping a run is
// written with a stack trace to standard error and ends that run only.
//
// The scheduler owns every thread it starts. Stop asks the runs under way
// to end (through their stop token), fires no more, and waits for them.
class PeriodicScheduler {
 public:
  using Job = std::function<void(std::stop_token)>;

  // period must divide the minute (DividesTheMinute).
  PeriodicScheduler(int second, std::chrono::seconds period, Job job);
  // Stops and waits.
  ~PeriodicScheduler();
  PeriodicScheduler(const PeriodicScheduler&) = delete;
  PeriodicScheduler& operator=(const PeriodicScheduler&) = delete;

  // Asks the runs to end and fires no more; returns at once.
  void RequestStop();
  // Waits until every run has ended; false when `until` came first.
  bool WaitIdle(std::chrono::steady_clock::time_point until);
  void Stop();

  // When the scheduler started, and when it last fired (none yet: nullopt).
  std::chrono::system_clock::time_point Started() const { return started_; }
  std::optional<std::chrono::system_clock::time_point> LastFiring() const;
  // When it fires next after now.
  std::chrono::system_clock::time_point NextFiring() const;
  std::chrono::seconds Period() const { return period_; }
  // Runs under way now.
  size_t Running() const;

 private:
  void Tick(std::stop_token stop);
  void Fire();
  void Reap();  // joins the runs that have ended, under mu_

  struct Run {
    std::jthread thread;
    bool done = false;
  };

  const int second_;
  const std::chrono::seconds period_;
  const Job job_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::atomic<int64_t> last_firing_{0};  // nanoseconds since the epoch; 0: none
  std::stop_source runs_stop_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // a run ended, or a stop came
  std::list<Run> runs_;
  std::jthread ticker_;  // last: started when the rest is ready
};

}  // namespace wxnotice::pkg::util
