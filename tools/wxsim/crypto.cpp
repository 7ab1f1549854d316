/*
 * Implements the platform's signatures and message encryption on OpenSSL. Signatures are the hex
 * SHA-1 of sorted, concatenated texts. An AES key is the Base64 decoding of a 43-character
 * EncodingAESKey. EncryptMessage builds random characters, a big-endian length, the message and
 * the AppID, pads them to 32 bytes and runs AES-256-CBC with the key's first 16 bytes as the IV.
 * DecryptMessage undoes the steps and checks padding and length before slicing the parts.
 * RandomAlnum supplies the random prefix and is also used for simulated media names.
 */
#include "tools/wxsim/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace wxnotice::tools::wxsim {
namespace {

constexpr size_t kBlock = 32;  // the scheme pads to 32 bytes, not AES's 16

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CBC without OpenSSL's padding; input is a multiple of 16 bytes.
std::optional<std::string> AesCbc(const std::string& key, std::string_view input, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The key pointer serves as both key and IV. EVP reads 32 bytes of it for the key and 16 for the
  // IV, so the key must be 32 bytes long.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k, encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // OpenSSL's own padding is turned off because the caller pads to 32 bytes. Because of this,
  // Final fails on input that is not a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The extra 32 bytes give room for any block that Update or Final might write beyond the input
  // size. The string is cut to the bytes actually written.
  std::string out(input.size() + 32, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::string Sha1Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

std::string SortedSha1(std::vector<std::string> parts) {
  // Sorting is by byte value, so "B" comes before "a", and the parts are joined with no separator.
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const auto& p : parts) joined += p;
  return Sha1Hex(joined);
}

std::string Base64Encode(std::string_view data) {
  // Four characters for every started group of three bytes, plus one byte for the NUL that
  // EVP_EncodeBlock writes. n excludes the NUL, so the resize drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock needs whole groups of four characters, so any other length is refused before
  // decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For example, "YQ==" decodes to n = 3 with padding 2, leaving 1 byte.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string RandomAlnum(size_t length) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    for (unsigned char b : bytes) {
      // Only bytes below 248 are used, so each of the 62 characters gets exactly four byte values.
      // The loop draws a fresh 64 bytes until length characters are collected.
      if (b < 248 && out.size() < length) out += kChars[b % 62];  // 248 = 4 * 62: no bias
    }
  }
  return out;
}

std::optional<std::string> AesKey(std::string_view encoding_aes_key) {
  if (encoding_aes_key.size() != 43) return std::nullopt;
  // 43 characters plus "=" make 44, which decode to 33 bytes minus 1 for the padding, giving 32.
  // Any other result is refused.
  auto key = Base64Decode(std::string(encoding_aes_key) + "=");
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::string EncryptMessage(const std::string& key, std::string_view message,
                           std::string_view appid) {
  std::string plain = RandomAlnum(16);
  uint32_t length = static_cast<uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>((length >> shift) & 0xff);
  plain.append(message);
  plain.append(appid);
  // The pad is always from 1 to 32 bytes. A plain text of 138 bytes gets 22 bytes of value 22,
  // making 160, and one that is already 160 bytes gets a full 32.
  size_t pad = kBlock - plain.size() % kBlock;
  plain.append(pad, static_cast<char>(pad));
  auto cipher = AesCbc(key, plain, true);
  if (!cipher) throw std::runtime_error("AES encryption failed");
  return Base64Encode(*cipher);
}

std::optional<Decrypted> DecryptMessage(const std::string& key, std::string_view encrypted,
                                        std::string* error) {
  auto fail = [&](const char* why) -> std::optional<Decrypted> {
    if (error) *error = why;
    return std::nullopt;
  };
  auto cipher = Base64Decode(encrypted);
  if (!cipher) return fail("Encrypt is not Base64");
  if (cipher->empty() || cipher->size() % kBlock != 0)
    return fail("cipher text is not a multiple of 32 bytes");
  auto plain = AesCbc(key, *cipher, false);
  if (!plain) return fail("AES decryption failed");
  // The last byte gives the pad length, and every byte of the pad must equal it. A pad of 0 or
  // more than 32 fails, and so does one longer than the plain text.
  size_t pad = static_cast<unsigned char>(plain->back());
  if (pad < 1 || pad > kBlock || pad > plain->size()) return fail("bad padding");
  for (size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != pad) return fail("bad padding");
  }
  plain->resize(plain->size() - pad);
  // Twenty bytes are the 16 random characters and the 4-byte length. The length must fit in what
  // follows them, and whatever remains after the message is taken as the AppID.
  if (plain->size() < 20) return fail("plain text too short");
  uint32_t length = 0;
  for (size_t i = 16; i < 20; ++i) length = (length << 8) | static_cast<unsigned char>((*plain)[i]);
  if (length > plain->size() - 20) return fail("message length beyond the plain text");
  return Decrypted{plain->substr(0, 16), plain->substr(20, length), plain->substr(20 + length)};
}

}  // namespace wxnotice::tools::wxsim
