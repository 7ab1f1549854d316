/*
 * Reads request bodies as JSON, either the first value of a text or the whole text as one value,
 * and words the decoder's type-mismatch errors with the dotted path of the failing field. Times
 * are parsed as RFC 3339 in the local zone.
 */
#include "apiserver/server/bind_json.h"

#include <cctz/time_zone.h>

namespace wxnotice::apiserver::server {
namespace {

using pkg::util::Error;
using pkg::util::Result;

// These are the only blanks that the EOF check skips.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string ReaderMessage(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    // Erasing through close + 2 removes the bracketed tag and the blank after it.
    if (size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::string JsonTypeName(const JsonValue& value) {
  if (value.is_number()) return "number " + value.dump();
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

}  // namespace

Result<JsonValue> ReadFirstJsonValue(std::string_view text) {
  bool blank = true;
  // An empty text leaves blank true, so it fails as "EOF" without the reader being called.
  for (char c : text) blank = blank && IsJsonSpace(c);
  if (blank) return Error("EOF");
  JsonValue value;
  // With strict off, the parse stops after the first complete value and ignores the text after it.
  nlohmann::detail::json_sax_dom_parser<JsonValue> dom(value);
  try {
    // Not strict: reads one value and leaves the rest, as a stream read
    // would, without copying the text into a stream.
    JsonValue::sax_parse(text.begin(), text.end(), &dom, nlohmann::json::input_format_t::json,
                         /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Error(ReaderMessage(e));
  }
  return value;
}

Result<JsonValue> ReadJsonValue(std::string_view text) {
  try {
    // Text left after the value, other than blanks, fails here.
    return JsonValue::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(ReaderMessage(e));
  }
}

namespace detail {

Error JsonTypeError(const JsonValue& value, std::string_view field, std::string_view type) {
  std::string into = field.empty() ? "a record" : "field \"" + std::string(field) + "\"";
  return Error("json: cannot unmarshal " + JsonTypeName(value) + " into " + into + " of type " +
               std::string(type));
}

std::string FieldPath(std::string_view parent, std::string_view name) {
  // Example: ("a", "b") gives "a.b", and ("", "id") gives "id".
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "." + std::string(name);
}

Result<pkg::util::Time> ParseTimeText(std::string_view text) {
  // The zone is found on the first call only.
  static const cctz::time_zone local = cctz::local_time_zone();
  return pkg::util::ParseRFC3339(text, local);
}

}  // namespace detail
}  // namespace wxnotice::apiserver::server
