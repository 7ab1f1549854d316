#include "pkg/util/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace wxnotice::pkg::util {
namespace {

// An algorithm named by EVP_sha256() and its like is looked up in the
// provider's tables on every use, which costs a short request as much as
// the digest itself; a fetched one is kept for the process.
const EVP_MD* Fetched(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);
}

template <size_t N>
std::array<unsigned char, N> Digest(std::string_view data, const EVP_MD* md) {
  std::array<unsigned char, N> digest{};
  unsigned int size = 0;
  if (!md || EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr) != 1 ||
      size != N) {
    throw std::runtime_error("message digest failed");  // only when OpenSSL itself is broken
  }
  return digest;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  static const EVP_MD* const sha256 = Fetched("SHA256");
  return Digest<32>(data, sha256);
}

Sha1Digest Sha1(std::string_view data) {
  static const EVP_MD* const sha1 = Fetched("SHA1");
  return Digest<20>(data, sha1);
}

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

std::optional<Sha256Digest> ParseHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    int high = value(hex[2 * i]), low = value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

bool Equal(const Sha256Digest& a, const Sha256Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wxnotice::pkg::util
