#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/util/time.h"

namespace wxnotice::middleware::notice {

// Sets (or with nullopt unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The service clock moved ahead of the system clock for a scope.
class ShiftedClock {
 public:
  ShiftedClock() { pkg::util::SetClockForTesting(&Now); }
  ~ShiftedClock() {
    pkg::util::SetClockForTesting(nullptr);
    shift_ = 0;
  }
  ShiftedClock(const ShiftedClock&) = delete;
  ShiftedClock& operator=(const ShiftedClock&) = delete;

  // Stops the clock at the current whole second plus seconds.
  void Set(int64_t seconds) { shift_ = seconds; }
  static int64_t Start() {
    static const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    return start;
  }

 private:
  static std::chrono::system_clock::time_point Now() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(Start() + shift_.load()));
  }
  static inline std::atomic<int64_t> shift_{0};
};

}  // namespace wxnotice::middleware::notice
