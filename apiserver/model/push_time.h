#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// A message type's push_time: the time of day from which its messages may
// be sent, written H:MM or HH:MM; empty means any time.
namespace wxnotice::apiserver::model {

inline constexpr int kMinutesPerDay = 24 * 60;

// The minute of the day that an H:MM or HH:MM time names (hours 0 to 23).
inline std::optional<int> PushTimeMinute(std::string_view text) {
  auto colon = text.find(':');
  if (colon != 1 && colon != 2) return std::nullopt;
  if (text.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != colon && !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  int hours = std::stoi(std::string(text.substr(0, colon)));
  int minutes = std::stoi(std::string(text.substr(colon + 1)));
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

// "9:05" as "09:05", so that every time is stored one way; other texts as
// they came.
inline std::string NormalizedPushTime(std::string text) {
  if (text.size() == 4 && PushTimeMinute(text)) text.insert(0, 1, '0');
  return text;
}

// The first minute of the day at which the due rules find the push time
// reached: the time it names, or for any other text the first minute whose
// HH:MM does not sort before it (the database compares such values as
// text, ignoring case and trailing spaces). kMinutesPerDay: never.
inline int FirstMinuteReached(std::string_view text) {
  if (auto minute = PushTimeMinute(text)) return *minute;
  auto comparable = [](std::string_view s) {
    std::string out(s.substr(0, s.find_last_not_of(' ') + 1));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
  };
  const std::string wanted = comparable(text);
  for (int minute = 0; minute < kMinutesPerDay; ++minute) {
    char clock[6];
    std::snprintf(clock, sizeof clock, "%02d:%02d", minute / 60, minute % 60);
    if (std::string_view(clock) >= wanted) return minute;
  }
  return kMinutesPerDay;
}

}  // namespace wxnotice::apiserver::model
