/*
 * Renders values for log text. FormatWithArgs walks a format string and consumes its type-erased
 * arguments in order, while JoinArgs simply concatenates them. Each argument writes itself through
 * its own append function.
 */
#include "pkg/util/format.h"

#include <cmath>

#include "pkg/util/number.h"

namespace wxnotice::pkg::util {

void AppendFloatDefault(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  double abs = std::fabs(v);
  // Zero and values with 1e-4 <= |v| < 1e21 print plainly, as in 123.5, while 0.00001 uses the
  // exponent form.
  AppendShortestDouble(out, v, abs != 0 && (abs < 1e-4 || abs >= 1e21));
}

std::string FormatWithArgs(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 32 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the end of the format is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    bool plus = false;
    size_t j = i + 1;
    if (format[j] == '+' && j + 1 < format.size()) {
      plus = true;
      ++j;
    }
    // The verb letter is not checked: any letter after '%' consumes the next argument and prints
    // its default form.
    char verb = format[j];
    if (verb == '%') {
      out += '%';
      i = j;
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      const FormatArg& arg = args[next++];
      arg.append(out, arg.value, plus);
    }
    i = j;
  }
  // Leftover arguments are listed, so Sprintf("a", 1, 2) gives "a%!(EXTRA 1, 2)".
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      args[k].append(out, args[k].value, false);
    }
    out += ')';
  }
  return out;
}

std::string JoinArgs(const FormatArg* args, size_t count) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    // Sprint("n=", 1, 2) gives "n=1 2".
    if (k > 0 && !args[k].is_text && !args[k - 1].is_text) out += ' ';
    args[k].append(out, args[k].value, false);
  }
  return out;
}

}  // namespace wxnotice::pkg::util
