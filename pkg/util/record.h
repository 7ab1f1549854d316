#pragma once

#include <string_view>
#include <tuple>
#include <utility>

namespace wxnotice::pkg::util {

// One field of a record, listed once: its declared name (the log's %+v),
// its JSON member name, its form name and its column. An empty name means
// the field takes no part in that encoding.
template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view name;
  T R::*member;
  std::string_view json;
  std::string_view form;
  std::string_view column;
};

// A field whose JSON, form and column names are all `wire`.
template <class R, class T>
constexpr Field<R, T> F(std::string_view name, T R::*member, std::string_view wire) {
  return {name, member, wire, wire, wire};
}

// A record lists its fields in declaration order:
//   static constexpr auto Fields() { return std::make_tuple(F("ID", &X::ID, "id"), ...); }
template <class R>
concept Record = requires { R::Fields(); };

template <Record R, class Fn>
void ForEachField(R& record, Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field, record.*(field.member)), ...); },
             R::Fields());
}

template <Record R, class Fn>
void ForEachField(const R& record, Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field, record.*(field.member)), ...); },
             R::Fields());
}

}  // namespace wxnotice::pkg::util
