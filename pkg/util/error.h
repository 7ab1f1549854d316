#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace wxnotice::pkg::util {

// What a caller must do differently about an error; decided where the
// error is made, never by reading its text.
enum class ErrorClass {
  kOther,
  // A dependency (the database) could not be reached or used in time: the
  // request may succeed later and its input was not at fault.
  kUnavailable,
  // The requester went away before the work was done: nobody takes an
  // answer.
  kAbandoned,
};

// An error value: the cause, prefixed by what each caller was doing.
// Text() reads "context: cause"; contexts are literal text, never formats.
// Wrapping keeps the cause's class and number.
class Error {
 public:
  explicit Error(std::string cause, ErrorClass kind = ErrorClass::kOther, int number = 0)
      : text_(std::move(cause)), class_(kind), number_(number) {}
  Error(std::string_view context, const Error& cause)
      : text_(std::string(context) + ": " + cause.text_),
        class_(cause.class_),
        number_(cause.number_) {}

  const std::string& Text() const { return text_; }
  ErrorClass Class() const { return class_; }
  // The number the cause's source gave it (the database's error number),
  // 0 when it gave none.
  int Number() const { return number_; }
  bool Unavailable() const { return class_ == ErrorClass::kUnavailable; }
  bool Abandoned() const { return class_ == ErrorClass::kAbandoned; }

 private:
  std::string text_;
  ErrorClass class_;
  int number_;
};

// No error is the empty optional.
using MaybeError = std::optional<Error>;

// Wraps cause with context; wrapping no error yields no error.
inline MaybeError Wrap(std::string_view context, const MaybeError& cause) {
  if (!cause) return std::nullopt;
  return Error(context, *cause);
}

// A value or the error that stopped it from being made.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() { return Value(); }
  const T& operator*() const { return Value(); }

  const Error& Err() const { return std::get<1>(v_); }
  // The error as a MaybeError, empty on success.
  MaybeError ErrorOrNone() const { return Ok() ? MaybeError() : MaybeError(Err()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace wxnotice::pkg::util
