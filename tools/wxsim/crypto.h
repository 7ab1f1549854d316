#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The platform's side of the callback signature and message encryption,
// written on OpenSSL alone: the simulator is the oracle that the service's
// own code is tested against.
namespace wxnotice::tools::wxsim {

std::string Sha1Hex(std::string_view data);  // 40 lowercase hexadecimal digits

// SHA-1 of the texts sorted in ascending byte order and concatenated: the
// callback `signature` (token, timestamp, nonce) and the `msg_signature`
// (token, timestamp, nonce, Encrypt).
std::string SortedSha1(std::vector<std::string> parts);

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// length characters drawn from the 62 ASCII letters and digits.
std::string RandomAlnum(size_t length);

// The 32-byte AES key of an EncodingAESKey (43 characters, Base64 without
// its "="), or none when it does not decode to 32 bytes.
std::optional<std::string> AesKey(std::string_view encoding_aes_key);

// The encrypted-message form: Base64 of AES-256-CBC (IV = the key's first
// 16 bytes) over 16 random characters, the message length as 4 bytes big
// endian, the message and the AppID, padded with 1 to 32 bytes of their
// count to a multiple of 32.
std::string EncryptMessage(const std::string& key, std::string_view message,
                           std::string_view appid);

struct Decrypted {
  std::string random;   // the 16 leading characters
  std::string message;  // the XML
  std::string appid;
};
// Reverses EncryptMessage; the error text on failure.
std::optional<Decrypted> DecryptMessage(const std::string& key, std::string_view encrypted,
                                        std::string* error);

}  // namespace wxnotice::tools::wxsim
