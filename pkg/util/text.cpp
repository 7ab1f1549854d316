/*
 * Two small text helpers: a case-insensitive equality test for ASCII letters and an escaper that
 * replaces the five HTML-significant characters one byte at a time.
 */
#include "pkg/util/text.h"

#include <cctype>

namespace wxnotice::pkg::util {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Cast first: tolower on a negative char other than EOF is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // Bytes of multi-byte UTF-8 sequences are all at or above 0x80, so they pass through unchanged.
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace wxnotice::pkg::util
