#include "pkg/util/number.h"

#include <charconv>
#include <cstdlib>

namespace wxnotice::pkg::util {

void AppendShortestDouble(std::string& out, double v, bool exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  if (exponent) {
    out.append(text);
    return;
  }
  // Plain form from the shortest scientific digits: to_chars in fixed form
  // would print the exact binary value of large numbers instead.
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  if (digits == "0") {
    out += '0';
    return;
  }
  if (exp >= 0) {
    auto whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole);
      out += '.';
      out += digits.substr(whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

}  // namespace wxnotice::pkg::util
