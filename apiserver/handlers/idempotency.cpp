/*
 * Reads the optional Idempotency-Key header and fingerprints a request, so that a repeat under the
 * same key can be checked against what was first sent.
 */
#include "apiserver/handlers/idempotency.h"

#include "pkg/util/sha256.h"

namespace wxnotice::apiserver::handlers {

using pkg::util::Error;

pkg::util::Result<std::optional<std::string>> IdempotencyKeyOf(const Context& c) {
  std::optional<std::string> key;
  for (const auto& field : c.RequestHeader()) {
    if (field.name != kIdempotencyKeyHeader) continue;
    if (key) return Error("Idempotency-Key is sent more than once");
    key = field.value;
  }
  if (!key) return key;
  if (key->empty()) return Error("Idempotency-Key is empty");
  if (key->size() > kMaxIdempotencyKey) return Error("Idempotency-Key is longer than 255 bytes");
  // Only C0 control bytes and DEL are refused; bytes from 0x80 up pass.
  for (unsigned char byte : *key) {
    if (byte < 0x20 || byte == 0x7f) return Error("Idempotency-Key holds a control character");
  }
  return key;
}

std::string RequestFingerprint(const Context& c) {
  // The query's length first, so that no query and body pair reads as another.
  const std::string& query = c.RawQuery();
  // For example, query "a" with body "b" hashes "1:ab", while query "ab" with an empty body hashes
  // "2:ab".
  return pkg::util::Hex(
      pkg::util::Sha256(std::to_string(query.size()) + ":" + query + c.Body()));
}

}  // namespace wxnotice::apiserver::handlers
