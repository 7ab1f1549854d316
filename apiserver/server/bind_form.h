#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apiserver/server/bind_json.h"
#include "apiserver/server/form.h"
#include "pkg/util/error.h"
#include "pkg/util/json.h"
#include "pkg/util/record.h"
#include "pkg/util/time.h"

// The form decoder of request records: each field takes the values of its
// form name (its declared name when it has none). Integers read decimal
// text, empty counting as 0; texts are taken unchanged; times read RFC 3339,
// empty giving the zero time; a nested record reads the value of its own
// name as JSON, or else fills its fields from their names; a list takes all
// values, a list of records reading each as JSON. Absent names leave zero
// values.
namespace wxnotice::apiserver::server {

template <pkg::util::Record R>
pkg::util::MaybeError DecodeForm(const FormValues& form, R& record);

namespace detail {

pkg::util::Error SyntaxError(std::string_view func, std::string_view text);
pkg::util::Error RangeError(std::string_view func, std::string_view text);
pkg::util::MaybeError ParseFormBool(std::string_view text, bool& out);

template <class T>
pkg::util::MaybeError ParseFormInteger(std::string_view text, T& out) {
  if (text.empty()) {
    out = 0;
    return std::nullopt;
  }
  std::string_view digits = text;
  bool plus = digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-'))
    return SyntaxError("strconv.ParseInt", text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return RangeError("strconv.ParseInt", text);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return SyntaxError("strconv.ParseInt", text);
  }
  out = value;
  return std::nullopt;
}

// One value into a field that holds one value.
template <class T>
pkg::util::MaybeError FormScalar(const std::string& text, T& out, std::string_view name) {
  if constexpr (std::is_same_v<T, bool>) {
    return ParseFormBool(text, out);
  } else if constexpr (std::is_integral_v<T>) {
    return ParseFormInteger(text, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (text.empty()) {
      out = 0;
      return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return SyntaxError("strconv.ParseFloat", text);
    }
    out = value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = text;
  } else if constexpr (std::is_same_v<T, pkg::util::Time>) {
    if (text.empty()) {
      out = pkg::util::Time{};
      return std::nullopt;
    }
    auto time = ParseTimeText(text);
    if (!time) return time.Err();
    out = *time;
  } else if constexpr (pkg::util::Record<T>) {
    auto value = ReadJsonValue(text);
    if (!value) return value.Err();
    return FromJson(*value, out, name);
  } else {
    static_assert(sizeof(T) == 0, "no form decoding for this field type");
  }
  return std::nullopt;
}

// The values of one name, present in the form, into a field.
template <class T>
pkg::util::MaybeError FormValuesInto(const std::vector<std::string>& values, T& out,
                                     std::string_view name) {
  if constexpr (pkg::util::IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto err = FormValuesInto(values, inner, name)) return err;
    out = std::move(inner);
  } else if constexpr (pkg::util::IsVector<T>::value) {
    T list;
    for (const auto& text : values) {
      typename T::value_type item{};
      if (auto err = FormScalar(text, item, name)) return err;
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else {
    if (values.empty()) return std::nullopt;
    return FormScalar(values.front(), out, name);
  }
  return std::nullopt;
}

template <class T>
pkg::util::MaybeError FormField(const FormValues& form, std::string_view name, T& out) {
  auto it = form.find(name);
  if (it == form.end()) {
    if constexpr (pkg::util::Record<T>) return DecodeForm(form, out);  // by its fields' names
    return std::nullopt;
  }
  return FormValuesInto(it->second, out, name);
}

}  // namespace detail

template <pkg::util::Record R>
pkg::util::MaybeError DecodeForm(const FormValues& form, R& record) {
  pkg::util::MaybeError err;
  pkg::util::ForEachField(record, [&](const auto& f, auto& target) {
    if (err) return;
    err = detail::FormField(form, f.form.empty() ? f.name : f.form, target);
  });
  return err;
}

}  // namespace wxnotice::apiserver::server
