#pragma once

#include <string>
#include <string_view>

namespace wxnotice::pkg::util {

// Whether a and b are equal but for the letter case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// text with & < > " ' replaced by character references: safe in HTML
// element content and in quoted attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace wxnotice::pkg::util
