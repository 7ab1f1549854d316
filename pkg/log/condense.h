#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

// Keeps a flood of identical lines (a database outage fails every request
// the same way) from burying the log.
namespace wxnotice::pkg::log {

class Condenser {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Condenser(Clock::duration window = std::chrono::seconds(1)) : window_(window) {}

  // The text to write for a line made at `where` now, or nullopt when the
  // same text was written from there less than a window ago (the line is
  // then counted instead). A written line that follows left-out ones says
  // how many there were.
  std::optional<std::string> Admit(std::string_view level, const std::source_location& where,
                                   std::string_view text, Clock::time_point now);

  struct Pending {
    std::string level;
    std::source_location where;
    std::string text;  // "N identical lines left out: " and the text
  };
  // The counts no later line has reported yet, taken for a last report.
  std::vector<Pending> TakePending();

 private:
  struct Seen {
    std::string level;
    std::source_location where;
    Clock::time_point written;
    uint64_t left_out = 0;
  };
  // Bounds the memory of texts seen once (such as errors naming an input).
  static constexpr size_t kMaxRemembered = 1024;

  static std::string WithCount(std::string_view text, uint64_t left_out);
  void Forget(Clock::time_point now);

  const Clock::duration window_;
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;  // by "file:line\n" + text
};

}  // namespace wxnotice::pkg::log
