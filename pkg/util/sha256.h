#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wxnotice::pkg::util {

using Sha256Digest = std::array<unsigned char, 32>;
using Sha1Digest = std::array<unsigned char, 20>;

Sha256Digest Sha256(std::string_view data);
// For peers that still sign with SHA-1.
Sha1Digest Sha1(std::string_view data);
// The bytes as lowercase hexadecimal digits, two a byte (a SHA-256
// digest: 64).
std::string Hex(std::span<const unsigned char> bytes);
// The digest of 64 lowercase hexadecimal digits; nullopt for any other text.
std::optional<Sha256Digest> ParseHex(std::string_view hex);
// Compares in time independent of where the digests differ.
bool Equal(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace wxnotice::pkg::util
