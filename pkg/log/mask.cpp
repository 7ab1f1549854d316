#include <string>
#include <string_view>

#include "pkg/log/log.h"

namespace wxnotice::pkg::log {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsIdChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
bool IsGroupSeparator(char c) { return c == ' ' || c == '-'; }

constexpr size_t kPhoneDigits = 11;
constexpr size_t kOpenIdChars = 28;

// The length of an escape sequence that starts at text[i] ("\n", "\x0a",
// "\u000a", as this log or JSON writes them), else 0. It separates words
// like the character it stands for.
size_t EscapeAt(std::string_view text, size_t i) {
  if (i + 1 >= text.size() || text[i] != '\\') return 0;
  char kind = text[i + 1];
  if (kind == 'n' || kind == 'r' || kind == 't') return 2;
  size_t hex = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
  if (hex == 0 || i + 2 + hex > text.size()) return 0;
  for (size_t k = i + 2; k < i + 2 + hex; ++k) {
    if (!IsHex(text[k])) return 0;
  }
  return 2 + hex;
}

// A mobile number at text[at]: 11 digits from "1", a blank or hyphen
// allowed after the 3rd and the 7th ("138-1234-5678", "138 1234 5678"),
// not followed by a word character. Sets end and the positions of the
// middle four digits.
bool ReadMobile(std::string_view text, size_t at, size_t& end, size_t (&middle)[4]) {
  if (at >= text.size() || text[at] != '1') return false;
  size_t p = at;
  for (size_t n = 0; n < kPhoneDigits; ++n) {
    if (p >= text.size() || !IsDigit(text[p])) return false;
    if (n >= 3 && n < 7) middle[n - 3] = p;
    ++p;
    bool group_end = n == 2 || n == 6;
    if (group_end && p + 1 < text.size() && IsGroupSeparator(text[p]) && IsDigit(text[p + 1])) ++p;
  }
  if (p < text.size() && IsIdChar(text[p])) return false;
  end = p;
  return true;
}

// A mobile number with or without the country code: "+86", "86" or
// "0086", optionally followed by a blank or hyphen.
bool ReadPhone(std::string_view text, size_t at, size_t& end, size_t (&middle)[4]) {
  for (std::string_view code : {"+86", "0086", "86"}) {
    if (text.substr(at, code.size()) != code) continue;
    size_t number = at + code.size();
    if (number < text.size() && IsGroupSeparator(text[number])) ++number;
    if (ReadMobile(text, number, end, middle)) return true;
  }
  return ReadMobile(text, at, end, middle);
}

}  // namespace

std::string MaskPersonalData(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // Whether text[i] starts a word: the text's start, or after anything but
  // a word character (an escape sequence included).
  bool word_start = true;
  while (i < text.size()) {
    if (size_t escape = EscapeAt(text, i)) {
      out.append(text.substr(i, escape));
      i += escape;
      word_start = true;
      continue;
    }
    size_t end = 0;
    size_t middle[4];
    if (word_start && (IsDigit(text[i]) || text[i] == '+') && ReadPhone(text, i, end, middle)) {
      std::string number(text.substr(i, end - i));
      for (size_t at : middle) number[at - i] = '*';
      out += number;
      i = end;
      word_start = false;
      continue;
    }
    if (!IsIdChar(text[i])) {
      out += text[i++];
      word_start = true;
      continue;
    }
    // A run of word characters is judged whole, so that a number or name
    // inside a longer one is left alone.
    end = i;
    while (end < text.size() && IsIdChar(text[end])) ++end;
    std::string_view run = text.substr(i, end - i);
    if (word_start && run.size() == kOpenIdChars && run[0] == 'o') {
      out.append(run.substr(0, 6)).append("***");
    } else {
      out.append(run);
    }
    i = end;
    word_start = false;
  }
  return out;
}

}  // namespace wxnotice::pkg::log
