#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/util/error.h"
#include "pkg/util/json.h"
#include "pkg/util/record.h"
#include "pkg/util/text.h"
#include "pkg/util/time.h"

// The JSON decoder of request records: members matched to the fields' JSON
// names exactly or else without regard to letter case, unknown members
// ignored, null leaving the zero value, a member of the wrong JSON type a
// failure.
namespace wxnotice::apiserver::server {

// Members kept in the order they were written, so that a later member
// naming the same field wins, as it reads.
using JsonValue = nlohmann::ordered_json;

// The first JSON value of text; anything after it is ignored. Fails with
// "EOF" when text is empty or white space, with the reader's error when it
// is not JSON.
pkg::util::Result<JsonValue> ReadFirstJsonValue(std::string_view text);
// text as exactly one JSON value.
pkg::util::Result<JsonValue> ReadJsonValue(std::string_view text);

namespace detail {

// "json: cannot unmarshal string into field "a.b" of type integer".
pkg::util::Error JsonTypeError(const JsonValue& value, std::string_view field,
                               std::string_view type);
std::string FieldPath(std::string_view parent, std::string_view name);
pkg::util::Result<pkg::util::Time> ParseTimeText(std::string_view text);

template <class T>
pkg::util::MaybeError FromJson(const JsonValue& value, T& out, std::string_view field);

template <pkg::util::Record R>
pkg::util::MaybeError RecordFromJson(const JsonValue& value, R& out, std::string_view field) {
  if (!value.is_object()) return JsonTypeError(value, field, "object");
  for (auto member = value.begin(); member != value.end(); ++member) {
    const std::string& key = member.key();
    bool matched = false;
    pkg::util::MaybeError err;
    auto match = [&](bool exact) {
      pkg::util::ForEachField(out, [&](const auto& f, auto& target) {
        if (matched || f.json.empty()) return;
        if (exact ? f.json == key : pkg::util::EqualFoldAscii(f.json, key)) {
          matched = true;
          err = FromJson(member.value(), target, FieldPath(field, f.json));
        }
      });
    };
    match(true);
    if (!matched) match(false);
    if (err) return err;
  }
  return std::nullopt;
}

template <class T>
pkg::util::MaybeError FromJson(const JsonValue& value, T& out, std::string_view field) {
  if (value.is_null()) return std::nullopt;  // the zero value stays
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return JsonTypeError(value, field, "bool");
    out = value.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (value.is_number_unsigned()) {
      auto n = value.template get<uint64_t>();
      if (!std::in_range<T>(n)) return JsonTypeError(value, field, "integer");
      out = static_cast<T>(n);
    } else if (value.is_number_integer()) {
      auto n = value.template get<int64_t>();
      if (!std::in_range<T>(n)) return JsonTypeError(value, field, "integer");
      out = static_cast<T>(n);
    } else {
      return JsonTypeError(value, field, "integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return JsonTypeError(value, field, "number");
    out = value.template get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return JsonTypeError(value, field, "string");
    out = value.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, pkg::util::Time>) {
    if (!value.is_string()) return JsonTypeError(value, field, "time");
    auto time = ParseTimeText(value.template get_ref<const std::string&>());
    if (!time) return time.Err();
    out = *time;
  } else if constexpr (pkg::util::IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto err = FromJson(value, inner, field)) return err;
    out = std::move(inner);
  } else if constexpr (pkg::util::IsVector<T>::value) {
    if (!value.is_array()) return JsonTypeError(value, field, "list");
    T list;
    for (const auto& element : value) {
      typename T::value_type item{};
      if (auto err = FromJson(element, item, field)) return err;
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else if constexpr (pkg::util::Record<T>) {
    return RecordFromJson(value, out, field);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this field type");
  }
  return std::nullopt;
}

}  // namespace detail

// Decodes the first JSON value of body into record.
template <pkg::util::Record R>
pkg::util::MaybeError DecodeJson(std::string_view body, R& record) {
  auto value = ReadFirstJsonValue(body);
  if (!value) return value.Err();
  return detail::FromJson(*value, record, "");
}

}  // namespace wxnotice::apiserver::server
