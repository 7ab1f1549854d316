#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// Slows down the guessing of the admin token: after kFreeFailures wrong
// tokens within a minute from one address, every sign-in from it is
// answered only after a delay. Counted per instance.
namespace wxnotice::apiserver::admin {

class LoginLimiter {
 public:
  static constexpr size_t kFreeFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  // Addresses remembered at most; the oldest go first.
  static constexpr size_t kMaxAddresses = 10000;

  explicit LoginLimiter(std::chrono::milliseconds delay = std::chrono::seconds(2)) : delay_(delay) {}

  // How long to wait before answering a sign-in from address.
  std::chrono::milliseconds DelayFor(const std::string& address);
  // Counts a wrong token from address.
  void Failed(const std::string& address);

 private:
  using Clock = std::chrono::steady_clock;
  void Forget(Clock::time_point now);  // with mutex_ held

  const std::chrono::milliseconds delay_;
  // Sign-ins come on several worker threads at once.
  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace wxnotice::apiserver::admin
