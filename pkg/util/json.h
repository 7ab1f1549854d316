#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/util/record.h"
#include "pkg/util/time.h"

// The service's one JSON writer: compact; map members in ascending key
// order at every level; record members in field order; <, >, &, U+2028 and
// U+2029 escaped; bytes that are not UTF-8 become \ufffd.
namespace wxnotice::pkg::util {

// Thrown for a value JSON cannot hold (NaN, an infinity).
struct JsonEncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void AppendJsonString(std::string& out, std::string_view s);
// Shortest text that reads back the same double; exponent form outside
// 1e-6 <= |v| < 1e21.
void AppendJsonNumber(std::string& out, double v);
// A decoded document: members sorted, every number written as a double.
// Any depth of nesting: it walks the document without recursion.
void AppendJsonDocument(std::string& out, const nlohmann::json& doc);

// Thrown for a document nested deeper than a reader takes.
struct JsonTooDeep : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Nesting a stored document may have to be read. The JSON library copies,
// compares and writes a document (dump) by recursion, a frame or more per
// level, so a deeper one is refused as unreadable rather than crashing the
// thread that reads it; the service never writes one deeper than 3.
constexpr int kMaxJsonDepth = 512;

// text as one JSON document whose arrays and objects are nested at most
// max_depth deep. Throws nlohmann::json::parse_error when it is not JSON
// and JsonTooDeep when it is deeper; the parse itself keeps no recursion.
nlohmann::json ParseJsonDocument(std::string_view text, int max_depth = kMaxJsonDepth);

// Any value that AppendJson can write, held for later writing.
class AnyJson {
 public:
  AnyJson() = default;  // null
  template <class T>
    requires(!std::same_as<std::decay_t<T>, AnyJson>)
  AnyJson(T value);  // NOLINT: implicit by design

  void AppendTo(std::string& out) const {
    if (write_) {
      write_(out);
    } else {
      out += "null";
    }
  }
  bool IsNull() const { return !write_; }

 private:
  std::function<void(std::string&)> write_;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void AppendJson(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendJsonNumber(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendJsonString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendJsonString(out, FormatRFC3339(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    AppendJsonDocument(out, v);
  } else if constexpr (std::is_same_v<T, AnyJson>) {
    v.AppendTo(out);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      AppendJson(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (v) {
      AppendJson(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      AppendJson(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {  // std::map iterates in key order
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key);
      out += ':';
      AppendJson(out, value);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    ForEachField(v, [&](const auto& field, const auto& value) {
      if (field.json.empty()) return;
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, field.json);
      out += ':';
      AppendJson(out, value);
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
  }
}

template <class T>
  requires(!std::same_as<std::decay_t<T>, AnyJson>)
AnyJson::AnyJson(T value)
    : write_([held = std::make_shared<const T>(std::move(value))](std::string& out) {
        AppendJson(out, *held);
      }) {}

// JSON text of v by the rule above; empty text when v cannot be encoded.
template <class T>
std::string MarshalToString(const T& v) {
  std::string out;
  try {
    AppendJson(out, v);
  } catch (const JsonEncodeError&) {
    return {};
  }
  return out;
}

}  // namespace wxnotice::pkg::util
