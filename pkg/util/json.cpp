/*
 * Writes JSON text. Strings are escaped byte by byte, with invalid UTF-8 replaced. Numbers take
 * their shortest form with a trimmed negative exponent. Decoded documents are walked with an
 * explicit stack of open containers. ParseJsonDocument reads text through the library parser,
 * whose callback throws once nesting passes the limit.
 */
#include "pkg/util/json.h"

#include <cmath>

#include "pkg/util/number.h"
#include "pkg/util/utf8.h"

namespace wxnotice::pkg::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are handled without decoding, and only bytes from 0x80 up go through DecodeRune.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    if (rune == kRuneError && width == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      AppendUnicodeEscape(out, rune);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

void AppendJsonNumber(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) throw JsonEncodeError("json: unsupported value");
  double abs = std::fabs(v);
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  size_t start = out.size();
  AppendShortestDouble(out, v, exponent);
  if (exponent) {
    // e-07 reads e-7; positive exponents keep their two digits (1e+21).
    auto n = out.size();
    // Turns a trailing "e-07" into "e-7" by dropping the zero after the minus sign. Positive and
    // multi-digit exponents fail the test and stay as they are.
    if (n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
}

namespace {

// A scalar's text; false for an array or object, which the caller walks.
bool AppendJsonScalar(std::string& out, const nlohmann::json& doc) {
  using Type = nlohmann::json::value_t;
  switch (doc.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return true;
    case Type::boolean:
      out += doc.get<bool>() ? "true" : "false";
      return true;
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      // Integers also pass through double, so those beyond 2^53 can be written with a different
      // value.
      AppendJsonNumber(out, doc.get<double>());
      return true;
    case Type::string:
      AppendJsonString(out, doc.get_ref<const std::string&>());
      return true;
    case Type::binary:
      throw JsonEncodeError("json: unsupported binary value");
    case Type::array:
    case Type::object:
      return false;
  }
  return false;
}

}  // namespace

// Walked with a stack of its own rather than by recursion: a stored document
// may be nested deeper than a thread's stack could follow.
void AppendJsonDocument(std::string& out, const nlohmann::json& doc) {
  // One entry per container whose members are still being written, with the iterator at its next
  // child.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* value = &doc;
  for (;;) {
    // value is set only on the first round and right after a child was taken. A scalar is written
    // whole, while a container gets its opening bracket and is pushed.
    if (value && !AppendJsonScalar(out, *value)) {
      out += value->is_array() ? '[' : '{';
      open.push_back({value, value->cbegin()});
    }
    value = nullptr;
    if (open.empty()) return;
    // top is taken anew each round because pushing a child container may reallocate the vector.
    Open& top = open.back();
    // An empty container hits its end at once, giving "[]" or "{}".
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    // Writes a comma before every child except the first.
    if (top.next != top.container->cbegin()) out += ',';
    if (top.container->is_object()) {  // nlohmann::json keeps keys sorted
      AppendJsonString(out, top.next.key());
      out += ':';
    }
    value = &*top.next;
    ++top.next;
  }
}

nlohmann::json ParseJsonDocument(std::string_view text, int max_depth) {
  using Event = nlohmann::json::parse_event_t;
  // depth counts the containers already open around the one starting.
  auto limit = [max_depth](int depth, Event event, nlohmann::json&) {
    // With max_depth 1, the outermost container starts at depth 0 and passes, and a container
    // nested in it starts at depth 1 and throws.
    if ((event == Event::object_start || event == Event::array_start) && depth >= max_depth) {
      throw JsonTooDeep("json: nested deeper than " + std::to_string(max_depth) + " levels");
    }
    return true;
  };
  // The callback returns true for every event, so no value is dropped from the result.
  return nlohmann::json::parse(text, limit);
}

}  // namespace wxnotice::pkg::util
