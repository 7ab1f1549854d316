#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace wxnotice::apiserver::admin {

// Runs functions after a delay on one thread of its own, so that answers
// held back on purpose hold no request thread meanwhile. Functions still
// waiting when it is destroyed are dropped uncalled.
class DelayedCalls {
 public:
  DelayedCalls();
  ~DelayedCalls();
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  void After(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  using Clock = std::chrono::steady_clock;
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  std::jthread thread_;  // last: stops before the rest goes
};

}  // namespace wxnotice::apiserver::admin
