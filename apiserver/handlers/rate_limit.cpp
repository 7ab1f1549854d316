/*
 * Fixed one-minute windows per address under one mutex; a zero or negative limit skips counting
 * and locking.
 */
#include "apiserver/handlers/rate_limit.h"

#include <algorithm>

namespace wxnotice::apiserver::handlers {

int64_t PerMinuteLimit::Take(const std::string& address) {
  if (per_minute_ <= 0) return 0;
  constexpr auto kMinute = std::chrono::minutes(1);
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Only a new address on a full table triggers pruning; if no window has ended, every address is
  // forgotten.
  if (windows_.size() >= kMaxAddresses && !windows_.contains(address)) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= kMinute; });
    if (windows_.size() >= kMaxAddresses) windows_.clear();
  }
  Window& window = windows_[address];
  if (window.used == 0 || now - window.start >= kMinute) window = Window{now, 0};
  if (window.used < per_minute_) {
    ++window.used;
    return 0;
  }
  // For example, 12.3 s left rounds up to 13.
  auto left = std::chrono::ceil<std::chrono::seconds>(window.start + kMinute - now).count();
  return std::max<int64_t>(left, 1);
}

}  // namespace wxnotice::apiserver::handlers
