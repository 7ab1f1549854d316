/*
 * Decides, for each source place and text, whether an ERROR or WARN line is written or only
 * counted. seen_ remembers, per key, when that line was last written and how many repeats have
 * been held back since. Admit is the gate for each line, Forget trims the map when it is full, and
 * TakePending drains the counts not yet reported and empties the map. All access to seen_ happens
 * under mu_.
 */
#include "pkg/log/condense.h"

namespace wxnotice::pkg::log {

std::string Condenser::WithCount(std::string_view text, uint64_t left_out) {
  std::string out(text);
  if (left_out > 0) out += " (" + std::to_string(left_out) + " identical lines left out)";
  return out;
}

void Condenser::Forget(Clock::time_point now) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    // Only entries with no held-back count that have been quiet for a whole window are removed, so
    // no pending count is lost here.
    bool quiet = it->second.left_out == 0 && now - it->second.written >= window_;
    it = quiet ? seen_.erase(it) : std::next(it);
  }
  // If the map is still full after that, it is dropped entirely, which keeps it bounded at
  // kMaxRemembered.
  if (seen_.size() >= kMaxRemembered) seen_.clear();  // a flood of distinct texts
}

std::optional<std::string> Condenser::Admit(std::string_view level,
                                            const std::source_location& where,
                                            std::string_view text, Clock::time_point now) {
  std::string key = std::string(where.file_name()) + ":" + std::to_string(where.line()) + "\n";
  key.append(text);
  std::lock_guard lock(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    if (seen_.size() >= kMaxRemembered) Forget(now);
    seen_.emplace(std::move(key), Seen{std::string(level), where, now, 0});
    return std::string(text);
  }
  Seen& seen = it->second;
  // With a 1 s window, repeats 0.2 s and 0.7 s after a write are counted, and one at 1.3 s is
  // written with " (2 identical lines left out)" and restarts the window.
  if (now - seen.written < window_) {
    ++seen.left_out;
    return std::nullopt;
  }
  std::string out = WithCount(text, seen.left_out);
  seen.written = now;
  seen.left_out = 0;
  return out;
}

std::vector<Condenser::Pending> Condenser::TakePending() {
  std::vector<Pending> pending;
  std::lock_guard lock(mu_);
  for (const auto& [key, seen] : seen_) {
    if (seen.left_out == 0) continue;
    // A count alone, not one more occurrence.
    pending.push_back({seen.level, seen.where,
                       std::to_string(seen.left_out) + " identical lines left out: " +
                           key.substr(key.find('\n') + 1)});
  }
  seen_.clear();
  return pending;
}

}  // namespace wxnotice::pkg::log
