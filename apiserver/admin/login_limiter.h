#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Slows down the guessing of the admin token: after kFreeFailures wrong
// tokens within a minute from one address, its sign-ins are taken one at a
// time, each answered only after a delay. Counted per instance, by
// KeyOf(address).
namespace wxnotice::apiserver::admin {

class LoginLimiter {
 public:
  static constexpr size_t kFreeFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  // Addresses remembered at most; the oldest go first.
  static constexpr size_t kMaxAddresses = 10000;

  explicit LoginLimiter(std::chrono::milliseconds delay = std::chrono::seconds(2)) : delay_(delay) {}

  // What sign-ins are counted by: an IPv4 address, or the /64 network of an
  // IPv6 address (one client holds a whole /64); an IPv4 address written as
  // IPv6 counts as itself.
  static std::string KeyOf(const std::string& address);

  enum class Admission {
    kNow,    // answer at once
    kLater,  // answer after Delay(); call Done(address) when answered
    kBusy,   // an answer to this address is held back already: refuse at once
  };
  // How a sign-in from address is answered. Past kFreeFailures wrong
  // tokens one attempt at a time is taken, and answered only after the
  // delay, so that guesses sent side by side gain nothing.
  Admission Admit(const std::string& address);
  void Done(const std::string& address);
  std::chrono::milliseconds Delay() const { return delay_; }
  // Counts a wrong token from address.
  void Failed(const std::string& address);

 private:
  using Clock = std::chrono::steady_clock;
  void Forget(Clock::time_point now);  // with mutex_ held

  const std::chrono::milliseconds delay_;
  // Sign-ins come on several worker threads at once.
  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> failures_;
  std::set<std::string> held_;  // addresses with an answer held back
};

}  // namespace wxnotice::apiserver::admin
