#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/util/error.h"
#include "pkg/util/json.h"
#include "pkg/util/record.h"
#include "pkg/util/time.h"

// The default form of values in log lines: texts unchanged, integers in
// decimal, lists as [a b], maps as map[k:v] in key order, records as
// {v1 v2} ({Name:v1 Name:v2} with plus), a pointer to a record as &{...}.
namespace wxnotice::pkg::util {

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

void AppendFloatDefault(std::string& out, double v);

template <class T>
void AppendDefault(std::string& out, const T& v, bool plus = false) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloatDefault(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.Text();
  } else if constexpr (std::is_same_v<T, MaybeError>) {
    out += v ? v->Text() : "<nil>";
  } else if constexpr (std::is_same_v<T, Time>) {
    out += FormatDefault(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out += v.dump();
  } else if constexpr (std::is_same_v<T, AnyJson>) {
    v.AppendTo(out);
  } else if constexpr (IsVariant<T>::value) {
    std::visit([&](const auto& held) { AppendDefault(out, held, plus); }, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      AppendDefault(out, *v, plus);
    } else if constexpr (IsVector<typename T::value_type>::value) {
      out += "[]";  // an absent list reads as an empty one
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (!v) {
      out += "<nil>";
    } else {
      out += '&';
      AppendDefault(out, *v, plus);
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendDefault(out, e, plus);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ' ';
      first = false;
      AppendDefault(out, key, plus);
      out += ':';
      AppendDefault(out, value, plus);
    }
    out += ']';
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    ForEachField(v, [&](const auto& field, const auto& value) {
      if (!first) out += ' ';
      first = false;
      if (plus) {
        out.append(field.name);
        out += ':';
      }
      AppendDefault(out, value, plus);
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no default form for this type");
  }
}

// One argument of Sprintf, with its type erased.
struct FormatArg {
  const void* value;
  void (*append)(std::string& out, const void* value, bool plus);
  bool is_text;
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  return {&v,
          [](std::string& out, const void* p, bool plus) {
            AppendDefault(out, *static_cast<const T*>(p), plus);
          },
          kIsText<T>};
}

// Fills format with args. Directives: %v, %+v, %s, %d (all print the
// default form) and %%. A directive without a value prints %!v(MISSING).
std::string FormatWithArgs(std::string_view format, const FormatArg* args, size_t count);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<FormatArg, sizeof...(A)> erased{MakeFormatArg(args)...};
  return FormatWithArgs(format, erased.data(), erased.size());
}

// The operands in their default forms, a blank between two neighbours
// when neither is a text.
std::string JoinArgs(const FormatArg* args, size_t count);

template <class... A>
std::string Sprint(const A&... args) {
  std::array<FormatArg, sizeof...(A)> erased{MakeFormatArg(args)...};
  return JoinArgs(erased.data(), erased.size());
}

}  // namespace wxnotice::pkg::util
