#include <string>
#include <string_view>

#include "pkg/log/log.h"

namespace wxnotice::pkg::log {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

constexpr size_t kPhoneDigits = 11;
constexpr size_t kOpenIdChars = 28;

}  // namespace

std::string MaskPersonalData(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!IsIdChar(text[i])) {
      out += text[i++];
      continue;
    }
    // A run of word characters is judged whole, so that a number or name
    // inside a longer one is left alone.
    size_t end = i;
    bool digits = true;
    for (; end < text.size() && IsIdChar(text[end]); ++end) digits = digits && IsDigit(text[end]);
    std::string_view run = text.substr(i, end - i);
    if (digits && run.size() == kPhoneDigits && run[0] == '1') {
      out.append(run.substr(0, 3)).append("****").append(run.substr(7));
    } else if (run.size() == kOpenIdChars && run[0] == 'o') {
      out.append(run.substr(0, 6)).append("***");
    } else {
      out.append(run);
    }
    i = end;
  }
  return out;
}

}  // namespace wxnotice::pkg::log
