/*
 * Implements the platform's encrypted callback scheme: SHA-1 signatures over sorted parts, the
 * 43-character AES key, and AES-256-CBC message bodies. A message body is framed as 16 random
 * bytes, a 4-byte big-endian length, the XML and the AppID, padded to a multiple of 32 bytes.
 * EncryptElement takes the Base64 Encrypt text out of a callback body. MsgSignatureMatches checks
 * that text against the request's signature, and DecryptMessage decodes, decrypts, unpads and
 * splits it, refusing any frame that does not check out. EncryptMessage builds the same frame for
 * replies, using the 32-byte key that DecodeAESKey produces.
 */
#include "middleware/notice/callback_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pugixml.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pkg/util/sha256.h"

namespace wxnotice::middleware::notice {
namespace {

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

using pkg::util::Error;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Strict Base64: whole groups of four, "=" only as the last one or two
// characters. EVP_DecodeBlock alone takes "=" anywhere as zero bits and
// skips blanks around the text.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // For example, "QUJD" gives 3 bytes and "QUI=" gives 2; an "=" anywhere but the last two
  // characters fails the character check below.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  for (char c : text.substr(0, text.size() - padding)) {
    if (!IsBase64Char(c)) return std::nullopt;
  }
  // EVP_DecodeBlock writes 3 bytes for every group, padded ones included, so a good decode fills
  // exactly this size and the padded bytes are trimmed afterwards.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

// AES-256-CBC decryption with IV = the first 16 key bytes and no cipher
// padding (the scheme pads on its own); cipher is whole 16-byte blocks.
std::optional<std::string> AesDecrypt(const std::string& key, const std::string& cipher) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // With padding off, Final adds nothing; the spare block only gives it room, and written + tail
  // is the real length.
  std::string plain(cipher.size() + 16, '\0');
  auto out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(written + tail));
  return plain;
}

// All character data of an element, CDATA sections included.
std::string TextOf(const pugi::xml_node& element) {
  std::string text;
  // Only direct text and CDATA children are joined, so <Encrypt><![CDATA[abc]]></Encrypt> gives
  // "abc" and nested elements are skipped.
  for (auto child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

}  // namespace

// The parts are sorted bytewise and joined with no separator before hashing, so "b", "a", "c" sign
// the text "abc"; the result is lowercase or uppercase as pkg::util::Hex writes it.
std::string Signature(std::initializer_list<std::string_view> parts) {
  std::vector<std::string_view> sorted(parts);
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (auto p : sorted) joined.append(p);
  return pkg::util::Hex(pkg::util::Sha1(joined));
}

bool SignatureMatches(std::string_view expected, std::string_view given) {
  // A length mismatch returns early; equal lengths are compared in time that does not depend on
  // where the bytes differ.
  return expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

// Takes 32 random bytes per round until n characters are collected; n of 0 returns "" without
// reading random bytes, and a failed RAND_bytes throws.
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
  // 43 Base64 characters carry 258 bits; one appended "=" makes 11 whole groups, which decode to
  // 33 bytes, of which the first 32 are the key.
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
  // For example, 100 bytes of XML with an 18-byte AppID give 16 + 4 + 100 + 18 = 138 bytes; 138 %
  // 32 is 10, so 22 bytes of value 22 make 160. A frame already a multiple of 32 gets a full block
  // of 32.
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
    // Unlike the decoding functions, an OpenSSL failure here throws instead of returning an error.
    throw std::runtime_error("AES encryption failed");
  }
  cipher.resize(static_cast<size_t>(written + tail));
  // One extra byte for the NUL that EVP_EncodeBlock writes; n leaves it out, so the resize drops
  // it.
  std::string b64(4 * ((cipher.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size()));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

bool MsgSignatureMatches(std::string_view token, std::string_view timestamp,
                         std::string_view nonce, std::string_view encrypt,
                         std::string_view msg_signature) {
  // The token, timestamp, nonce and Encrypt text are signed together, in sorted order.
  return SignatureMatches(Signature({token, timestamp, nonce, encrypt}), msg_signature);
}

pkg::util::Result<std::string> DecryptMessage(const std::string& key,
                                              std::string_view encrypt_base64,
                                              std::string_view expected_appid) {
  // OpenSSL reads 32 key bytes whatever the string holds.
  if (key.size() != 32) return Error("notice.decrypt: the AES key is not 32 bytes");
  auto cipher = DecodeBase64(encrypt_base64);
  if (!cipher) return Error("notice.decrypt: Encrypt is not Base64");
  // An empty text or a partial block is refused before OpenSSL sees it.
  if (cipher->empty() || cipher->size() % 16 != 0) {
    return Error("notice.decrypt: the cipher text is not whole AES blocks");
  }
  auto plain = AesDecrypt(key, *cipher);
  if (!plain) return Error("notice.decrypt: AES decryption failed");

  size_t pad = static_cast<unsigned char>(plain->back());
  // The last byte gives the pad count, from 1 to 32, and every pad byte must equal it; for
  // example, a last byte of 5 requires the last five bytes to be 5.
  if (pad < 1 || pad > 32 || pad > plain->size()) return Error("notice.decrypt: bad padding");
  for (size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != pad) return Error("notice.decrypt: bad padding");
  }
  plain->resize(plain->size() - pad);

  // 16 random bytes, then the XML's length as 4 bytes big endian.
  if (plain->size() < 20) return Error("notice.decrypt: the plain text is too short");
  uint32_t length = 0;
  for (size_t i = 16; i < 20; ++i) length = length << 8 | static_cast<unsigned char>((*plain)[i]);
  // The length is checked against what follows the 20-byte header, so a length such as 0xFFFFFFFF
  // is refused instead of reading past the end.
  if (length > plain->size() - 20) {
    return Error("notice.decrypt: the message length runs past the plain text");
  }
  // Everything after the XML must equal the AppID exactly; extra or missing bytes are refused.
  if (std::string_view(*plain).substr(20 + length) != expected_appid) {
    return Error("notice.decrypt: the message is for another AppID");
  }
  return plain->substr(20, length);
}

// Only an Encrypt child of the root element is looked at; an empty element gives "", which
// DecryptMessage then refuses as not Base64.
pkg::util::Result<std::string> EncryptElement(std::string_view body) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Error(std::string("notice.callback: XML syntax error: ") + parsed.description());
  pugi::xml_node encrypt = doc.document_element().child("Encrypt");
  if (!encrypt) return Error("notice.callback: the body has no Encrypt element");
  return TextOf(encrypt);
}

}  // namespace wxnotice::middleware::notice
