/*
 * Implements the operators' session cookies and CSRF tokens with OpenSSL. The constructor derives
 * an HMAC-SHA256 key from the admin token for signing, and keeps only the token's SHA-256 in
 * hexadecimal for checking sign-ins. Sign builds "expires.nonce.mac". Valid checks the mac in
 * constant time and then the expiry window, and SessionId and Expires read the parts of a value it
 * accepted. A CSRF token is the mac of "csrf:" plus the session, so it needs no storage and
 * matches only that session.
 */
#include "apiserver/admin/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

#include "pkg/util/sha256.h"

namespace wxnotice::apiserver::admin {
namespace {

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // HMAC returns null on failure, and this throws so that no result is built from an unfilled
  // buffer.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), size);
}

bool SameText(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The size check in front can only
  // end early on a length mismatch.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

SessionKeys::SessionKeys(std::string_view admin_token)
    // A key of its own for the cookies: the token itself never signs anything.
    : key_(HmacSha256(admin_token, "wxnotice admin session key")),
      token_digest_(pkg::util::Hex(pkg::util::Sha256(admin_token))) {}

bool SessionKeys::TokenMatches(std::string_view presented) const {
  // Hashing the presented text first gives both sides the same digest length, so the constant-time
  // comparison always runs over the full digest.
  return SameText(pkg::util::Hex(pkg::util::Sha256(presented)), token_digest_);
}

std::string SessionKeys::Mac(std::string_view data) const {
  std::string mac = HmacSha256(key_, data);
  return pkg::util::Hex({reinterpret_cast<const unsigned char*>(mac.data()), mac.size()});
}

std::string SessionKeys::Sign(int64_t expires) const {
  unsigned char nonce[16];
  // Sixteen random bytes make each cookie's middle part distinct, and SessionId uses that part as
  // the session's id. Failure throws instead of signing a cookie without a random part.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random bytes for a session");
  // For expires 1000 the cookie is "1000.", then 32 hex digits of nonce, ".", and 64 hex digits of
  // mac.
  std::string body = std::to_string(expires) + "." + pkg::util::Hex(nonce);
  return body + "." + Mac(body);
}

bool SessionKeys::Valid(std::string_view value, int64_t now) const {
  // The mac follows the last dot, so body is exactly the "expires.nonce" text that Sign macked.
  size_t mac_at = value.rfind('.');
  if (mac_at == std::string_view::npos) return false;
  std::string_view body = value.substr(0, mac_at);
  // The mac is checked before the expiry is parsed, so text this key did not sign is never
  // interpreted.
  if (!SameText(value.substr(mac_at + 1), Mac(body))) return false;
  int64_t expires = 0;
  std::string_view digits = body.substr(0, body.find('.'));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expires);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // Accepts only a cookie that is not yet expired and ends no later than a fresh session from a
  // clock up to kClockSkewSeconds ahead. With now = 1000, expires must lie in 1001..1000+43200+300
  // = 44500.
  return now < expires && expires <= now + kSessionSeconds + kClockSkewSeconds;
}

std::string_view SessionKeys::SessionId(std::string_view value) {
  size_t first = value.find('.');
  size_t last = value.rfind('.');
  // A value with fewer than two dots has no middle part and gives an empty id, which CsrfMatches
  // refuses.
  if (first == std::string_view::npos || last <= first) return {};
  return value.substr(first + 1, last - first - 1);
}

int64_t SessionKeys::Expires(std::string_view value) {
  int64_t expires = 0;
  std::string_view digits = value.substr(0, value.find('.'));
  // The digits are not rechecked here, because Valid has already parsed them. from_chars leaves 0
  // on an unparsable prefix.
  std::from_chars(digits.data(), digits.data() + digits.size(), expires);
  return expires;
}

std::string SessionKeys::Csrf(std::string_view session) const {
  // The "csrf:" prefix keeps a CSRF token different from the cookie mac of the same text.
  return Mac("csrf:" + std::string(session));
}

bool SessionKeys::CsrfMatches(std::string_view session, std::string_view presented) const {
  // An empty session never matches, whatever token is presented.
  return !session.empty() && SameText(presented, Csrf(session));
}

}  // namespace wxnotice::apiserver::admin
