/*
 * Reads request bodies into JSON values, words the errors that the JSON and form decoders return,
 * parses form booleans and RFC 3339 times in the local zone, and picks a request's decoder from
 * its method and Content-Type. ChooseDecoder gives kForm for every GET and for any type it does
 * not name, kJson only for application/json, and kUnsupported for the listed XML, YAML, msgpack
 * and protobuf types; UnsupportedBodyError then names that type.
 */
#include "apiserver/server/bind.h"

#include <cctz/time_zone.h>

#include <cctype>

#include "pkg/util/text.h"

namespace wxnotice::apiserver::server {
namespace {

using pkg::util::Error;
using pkg::util::Result;

// Only these four characters count as blank; a body made of other blanks, such as form feeds, goes
// on to the reader and fails there.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string ReaderMessage(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::string JsonTypeName(const JsonValue& value) {
  // A number is named with its own text, e.g. "number 3.5", so the error shows the value that did
  // not fit.
  if (value.is_number()) return "number " + value.dump();
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

// The Content-Type as Bind compares it: up to the first blank or ";".
std::string BindingContentType(const Context& c) {
  std::string type = c.GetHeader("Content-Type");
  // Example: "application/json; charset=utf-8" becomes "application/json"; an absent header gives
  // "", which ChooseDecoder sends to the form decoder.
  if (size_t cut = type.find_first_of(" ;"); cut != std::string::npos) type.resize(cut);
  return type;
}

}  // namespace

Result<JsonValue> ReadFirstJsonValue(std::string_view text) {
  bool blank = true;
  // An empty text never enters the loop, so blank stays true and "" fails as "EOF" just as "  \n"
  // does.
  for (char c : text) blank = blank && IsJsonSpace(c);
  if (blank) return Error("EOF");
  JsonValue value;
  // The DOM builder fills value from the parser's events; with strict off, sax_parse stops after
  // the first complete value.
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
    // parse is strict: any text after the value, other than blanks, is an error here, unlike in
    // ReadFirstJsonValue.
    return JsonValue::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(ReaderMessage(e));
  }
}

namespace detail {

Error JsonTypeError(const JsonValue& value, std::string_view field, std::string_view type) {
  // An empty path means the top-level record, e.g. "json: cannot unmarshal string into a record of
  // type object".
  std::string into = field.empty() ? "a record" : "field \"" + std::string(field) + "\"";
  return Error("json: cannot unmarshal " + JsonTypeName(value) + " into " + into + " of type " +
               std::string(type));
}

std::string FieldPath(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "." + std::string(name);
}

Result<pkg::util::Time> ParseTimeText(std::string_view text) {
  // The local zone is looked up once, on the first call, and reused for every later time.
  static const cctz::time_zone local = cctz::local_time_zone();
  return pkg::util::ParseRFC3339(text, local);
}

Error SyntaxError(std::string_view func, std::string_view text) {
  return Error(std::string(func) + ": parsing \"" + std::string(text) + "\": invalid syntax");
}

Error RangeError(std::string_view func, std::string_view text) {
  return Error(std::string(func) + ": parsing \"" + std::string(text) + "\": value out of range");
}

pkg::util::MaybeError ParseFormBool(std::string_view text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    out = true;
    return std::nullopt;
  }
  // Empty counts as false; any other text, such as "yes" or "on", fails with a syntax error.
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "FALSE" ||
      text == "false" || text == "False") {
    out = false;
    return std::nullopt;
  }
  return SyntaxError("strconv.ParseBool", text);
}

}  // namespace detail

BodyDecoder ChooseDecoder(const Context& c) {
  if (c.Method() == "GET") return BodyDecoder::kForm;
  // Media types are case-insensitive (RFC 9110, section 8.3.1).
  const std::string type = BindingContentType(c);
  // The comparison ignores ASCII case, so "Application/JSON" also picks the JSON decoder.
  auto is = [&type](std::string_view name) { return pkg::util::EqualFoldAscii(type, name); };
  if (is("application/json")) return BodyDecoder::kJson;
  if (is("application/xml") || is("text/xml") || is("application/x-yaml") ||
      is("application/msgpack") || is("application/x-msgpack") || is("application/x-protobuf")) {
    return BodyDecoder::kUnsupported;
  }
  return BodyDecoder::kForm;  // "multipart/form-data" included: the form reads its fields
}

Error UnsupportedBodyError(const Context& c) {
  return Error("unsupported content type " + BindingContentType(c));
}

}  // namespace wxnotice::apiserver::server
