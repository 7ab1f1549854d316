#include "middleware/notice/callback_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace wxnotice::middleware::notice {
namespace {

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string Signature(std::initializer_list<std::string_view> parts) {
  std::vector<std::string_view> sorted(parts);
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (auto p : sorted) joined.append(p);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

bool SignatureMatches(std::string_view expected, std::string_view given) {
  return expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::string RandomAlnum(size_t n) {
  std::string out;
  while (out.size() < n) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("RAND_bytes failed");
    for (unsigned char b : buf) {
      // 248 = 4 * 62: dropping the bytes above keeps every character equally likely.
      if (b < 248 && out.size() < n) out += kAlnum[b % 62];
    }
  }
  return out;
}

std::optional<std::string> DecodeAESKey(std::string_view encoding_aes_key) {
  if (encoding_aes_key.size() != 43) return std::nullopt;
  for (char c : encoding_aes_key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  }
  std::string text = std::string(encoding_aes_key) + "=";
  unsigned char out[33];
  // EVP_DecodeBlock ignores the padding bits and writes the padded byte too.
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) != 33) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string EncryptMessage(const std::string& key, std::string_view random16,
                           std::string_view xml, std::string_view appid) {
  std::string plain(random16);
  auto len = static_cast<uint32_t>(xml.size());
  for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>((len >> shift) & 0xFF);
  plain.append(xml);
  plain.append(appid);
  size_t pad = 32 - plain.size() % 32;
  plain.append(pad, static_cast<char>(pad));

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  std::string cipher(plain.size() + 32, '\0');
  int written = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + written,
                          &tail) != 1) {
    throw std::runtime_error("AES encryption failed");
  }
  cipher.resize(static_cast<size_t>(written + tail));
  std::string b64(4 * ((cipher.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size()));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

}  // namespace wxnotice::middleware::notice
