#pragma once

#include <string_view>
#include <utility>

namespace wxnotice::pkg::util {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first character of s. An invalid or cut-off sequence yields
// (kRuneError, 1), so a bad byte is passed over one at a time. Surrogates
// and overlong forms are invalid.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

}  // namespace wxnotice::pkg::util
