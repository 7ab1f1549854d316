#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "apiserver/handlers/frame.h"
#include "pkg/util/error.h"

// The Idempotency-Key header of POST /notice/message.
namespace wxnotice::apiserver::handlers {

inline constexpr char kIdempotencyKeyHeader[] = "Idempotency-Key";
inline constexpr size_t kMaxIdempotencyKey = 255;  // bytes

// The request's key, taken as the bytes sent; nullopt when there is none.
// Errors: an empty key, one longer than kMaxIdempotencyKey, one holding a
// control character, or the header sent more than once.
pkg::util::Result<std::optional<std::string>> IdempotencyKeyOf(const Context& c);

// What a repeat must match: SHA-256 (hex) of the query and the body, which
// hold every value the handler binds.
std::string RequestFingerprint(const Context& c);

}  // namespace wxnotice::apiserver::handlers
