#pragma once

#include <string_view>

namespace wxnotice::pkg::util {

// Whether a and b are equal but for the letter case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace wxnotice::pkg::util
