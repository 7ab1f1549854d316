#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace wxnotice::middleware::notice {

// The platform's callback signature: SHA-1 in lowercase hex of the texts
// sorted in byte order and joined.
std::string Signature(std::initializer_list<std::string_view> parts);

// Whether `given` equals the expected signature, compared in constant time.
bool SignatureMatches(std::string_view expected, std::string_view given);

// n characters drawn uniformly from the 62 ASCII letters and digits.
std::string RandomAlnum(size_t n);

// The 32-byte AES key of an EncodingAESKey (43 Base64 characters), or none
// when it does not decode to 32 bytes. Non-zero padding bits are accepted.
std::optional<std::string> DecodeAESKey(std::string_view encoding_aes_key);

// The platform's message encryption: AES-256-CBC (IV = first 16 key bytes)
// of random16 + big-endian length + xml + appid, padded to a multiple of 32
// bytes with 1..32 bytes of the pad length; returned in Base64.
std::string EncryptMessage(const std::string& key, std::string_view random16,
                           std::string_view xml, std::string_view appid);

// Whether msg_signature signs a safe-mode callback: the Signature of the
// token, timestamp, nonce and Encrypt text, compared in constant time.
bool MsgSignatureMatches(std::string_view token, std::string_view timestamp,
                         std::string_view nonce, std::string_view encrypt,
                         std::string_view msg_signature);

// Reverses EncryptMessage: the inner XML of encrypt_base64, or an error when
// it is not well formed or was encrypted for an AppID other than
// expected_appid. key is the 32-byte key of DecodeAESKey.
pkg::util::Result<std::string> DecryptMessage(const std::string& key,
                                              std::string_view encrypt_base64,
                                              std::string_view expected_appid);

// The text of the Encrypt element under the root of a safe-mode callback
// body (whatever the root is called), or an error when the body is not XML
// or has no Encrypt element.
pkg::util::Result<std::string> EncryptElement(std::string_view body);

}  // namespace wxnotice::middleware::notice
