// Values from outside (request bodies, queries, names, platform answers)
// made safe for one log line.
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace wxnotice::pkg::log {
namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Printable ASCII and every byte from 0x80 up pass unchanged, so UTF-8 text stays readable.
    // Only C0 controls and DEL are escaped.
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Any other control character becomes \x and two lower-case hex digits: byte 0x1b is written
      // as \x1b.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

// One value of a FormatArg list, passed through SafeField when formatted.
struct Guarded {
  const util::FormatArg* value;
  size_t limit;
};

void AppendGuarded(std::string& out, const void* guarded, bool plus) {
  const auto& g = *static_cast<const Guarded*>(guarded);
  std::string text;
  // The wrapped argument first formats itself, with plus passed on, and only the finished text is
  // cut and escaped.
  g.value->append(text, g.value->value, plus);
  out += SafeField(text, g.limit);
}

// args wrapped so that each one formats through SafeField; `guards` must
// outlive the result.
std::vector<util::FormatArg> GuardAll(const util::FormatArg* args, size_t count,
                                      std::vector<Guarded>& guards) {
  // The bound is read once per call, so every value in one line gets the same limit.
  size_t limit = FieldLimit();
  guards.resize(count);
  std::vector<util::FormatArg> wrapped(count);
  for (size_t i = 0; i < count; ++i) {
    guards[i] = Guarded{&args[i], limit};
    // is_text is copied from the original argument, so joining still decides where blanks go by
    // the real values.
    wrapped[i] = util::FormatArg{&guards[i], AppendGuarded, args[i].is_text};
  }
  return wrapped;
}

}  // namespace

std::string SafeField(std::string_view text, size_t limit) {
  size_t keep = text.size();
  if (limit > 0 && text.size() > limit) {
    // Backs up to the start of a UTF-8 character. For example, take "abcd" followed by a 3-byte
    // character with limit 5: text[5] is a continuation byte, so keep drops to 4, the lead byte.
    // The result is "abcd... (3 bytes left out)".
    keep = limit;
    while (keep > 0 && IsContinuationByte(text[keep])) --keep;
  }
  std::string out;
  out.reserve(keep + 32);
  AppendEscaped(out, text.substr(0, keep));
  if (keep < text.size()) {
    out += "... (" + std::to_string(text.size() - keep) + " bytes left out)";
  }
  return out;
}

std::string FormatFields(std::string_view format, const util::FormatArg* args, size_t count) {
  // guards lives until FormatWithArgs returns, which the pointers in wrapped require.
  std::vector<Guarded> guards;
  auto wrapped = GuardAll(args, count, guards);
  return util::FormatWithArgs(format, wrapped.data(), wrapped.size());
}

std::string JoinFields(const util::FormatArg* args, size_t count) {
  std::vector<Guarded> guards;
  auto wrapped = GuardAll(args, count, guards);
  return util::JoinArgs(wrapped.data(), wrapped.size());
}

}  // namespace wxnotice::pkg::log
