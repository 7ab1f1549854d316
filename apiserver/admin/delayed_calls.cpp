/*
 * Keeps pending callbacks in a time-ordered multimap guarded by mu_. After inserts a callback and
 * wakes the worker. The worker sleeps until the earliest deadline or an earlier insertion, then
 * runs each due callback with the lock released.
 */
#include "apiserver/admin/delayed_calls.h"

namespace wxnotice::apiserver::admin {

DelayedCalls::DelayedCalls() : thread_([this](std::stop_token stop) { Run(stop); }) {}

DelayedCalls::~DelayedCalls() {
  thread_.request_stop();
  thread_.join();
  std::lock_guard lock(mu_);
  due_.clear();  // outside the thread: a dropped call may do work as it goes
}

void DelayedCalls::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(Clock::now() + delay, std::move(fn));
  }
  changed_.notify_one();
}

void DelayedCalls::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    if (Clock::now() < first->first) {
      auto until = first->first;
      changed_.wait_until(lock, stop, until, [this, until] { return due_.empty() || due_.begin()->first < until; });
      continue;
    }
    auto fn = std::move(first->second);
    due_.erase(first);
    // The lock is dropped while fn runs, so After can be called meanwhile, even from fn itself,
    // without deadlocking on mu_.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace wxnotice::apiserver::admin
