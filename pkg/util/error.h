#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace wxnotice::pkg::util {

// What kind of failure an error is, set where the error is made (from the
// database's error number, never from a text), so that the boundary that
// handles it knows what to answer. The canonical set of status codes.
enum class ErrorCode {
  kUnknown,             // nothing more is known
  kInvalidArgument,     // the request itself is wrong
  kNotFound,            // what the request names does not exist
  kAlreadyExists,       // a unique key already holds what was to be added
  kUnauthenticated,     // the caller did not say who it is
  kPermissionDenied,    // the caller may not do this
  kFailedPrecondition,  // the state the request needs does not hold (a key bound to another request)
  kAborted,             // lost to a concurrent transaction; may simply be tried again
  kDeadlineExceeded,    // a dependency did not answer in time
  kUnavailable,         // a dependency (the database) cannot be reached or used now
  kInternal,            // a fault of this service or its data
  kAbandoned,           // the requester went away: nobody takes an answer
};

// An error value: the cause, prefixed by what each caller was doing.
// Text() reads "context: cause"; contexts are literal text, never formats.
// Wrapping keeps the cause's code and number.
class Error {
 public:
  explicit Error(std::string cause, ErrorCode code = ErrorCode::kUnknown, int number = 0)
      : text_(std::move(cause)), code_(code), number_(number) {}
  Error(std::string_view context, const Error& cause)
      : text_(std::string(context) + ": " + cause.text_),
        code_(cause.code_),
        number_(cause.number_) {}

  const std::string& Text() const { return text_; }
  ErrorCode Code() const { return code_; }
  // The number the cause's source gave it (the database's error number),
  // 0 when it gave none.
  int Number() const { return number_; }
  // The database could not serve the request now, whatever it asked: the
  // request may succeed later and its input was not at fault.
  bool Unavailable() const {
    return code_ == ErrorCode::kUnavailable || code_ == ErrorCode::kAborted ||
           code_ == ErrorCode::kDeadlineExceeded;
  }
  bool Abandoned() const { return code_ == ErrorCode::kAbandoned; }

 private:
  std::string text_;
  ErrorCode code_;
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
