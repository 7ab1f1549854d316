#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wxnotice::apiserver::handlers {

// Requests per minute of each address: a window of a minute that starts
// with an address's first request in it. Thread-safe.
class PerMinuteLimit {
 public:
  // Addresses remembered at most; when full, the windows that have ended
  // are dropped first, then the whole table (a flood of addresses must not
  // hold memory).
  static constexpr size_t kMaxAddresses = 100000;

  // per_minute <= 0: no limit.
  explicit PerMinuteLimit(int64_t per_minute) : per_minute_(per_minute) {}

  // Counts a request of address; zero when it is allowed, else the whole
  // seconds until its window ends (for Retry-After, at least 1).
  int64_t Take(const std::string& address);

 private:
  using Clock = std::chrono::steady_clock;
  struct Window {
    Clock::time_point start;
    int64_t used = 0;
  };

  const int64_t per_minute_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace wxnotice::apiserver::handlers
