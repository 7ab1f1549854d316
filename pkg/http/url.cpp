/*
 * These string helpers escape query values and cut addresses down for display, looking only at
 * characters and not parsing the URL.
 */
#include "pkg/http/url.h"

namespace wxnotice::pkg::http {

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, in upper-case hex: a space (0x20) becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string WithoutQuery(std::string_view url) {
  // When neither character is present, find_first_of gives npos and the whole string is kept;
  // "a?b#c" gives "a".
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace wxnotice::pkg::http
