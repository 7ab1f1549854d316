// The safe-mode envelope of POST /wx: the Encrypt element of the body, its
// Base64 text, and what AES decryption gives back (padding, length, XML and
// AppID), with the account's key. The first byte picks what the rest is:
// even, a callback body; odd, the decrypted frame itself, encrypted here
// with the key so that the checks after decryption are reached.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "middleware/notice/callback_crypto.h"

namespace notice = wxnotice::middleware::notice;

namespace {

constexpr char kEncodingAESKey[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
constexpr char kAppID[] = "wxb11529c136998cb6";

const std::string& Key() {
  static const std::string key = *notice::DecodeAESKey(kEncodingAESKey);
  return key;
}

// AES-256-CBC of frame (zero bytes added up to whole blocks), IV the first
// 16 key bytes, without padding of its own, in Base64.
std::string Encrypt(std::string frame) {
  frame.resize((frame.size() + 15) / 16 * 16, '\0');
  if (frame.empty()) return "";
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  auto key = reinterpret_cast<const unsigned char*>(Key().data());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, key);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string cipher(frame.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()));
  std::string base64(4 * ((cipher.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                reinterpret_cast<const unsigned char*>(cipher.data()),
                                static_cast<int>(cipher.size()));
  base64.resize(static_cast<size_t>(written));
  return base64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto encrypt = notice::EncryptElement(rest);
    if (encrypt) (void)notice::DecryptMessage(Key(), *encrypt, kAppID);
    (void)notice::MsgSignatureMatches("token", "1409659813", "1372623149", rest, rest);
    (void)notice::DecodeAESKey(rest);
    return 0;
  }
  auto xml = notice::DecryptMessage(Key(), Encrypt(std::string(rest)), kAppID);
  // What decrypts is what a frame of the same text would carry.
  if (xml && rest.size() < 20 + xml->size()) std::abort();
  return 0;
}
