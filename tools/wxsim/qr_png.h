#pragma once

#include <optional>
#include <string>

namespace wxnotice::tools::wxsim {

// A PNG image (8-bit grey) of a QR code that encodes text, eight pixels
// per module with a quiet zone of four modules; none when text cannot be
// encoded.
std::optional<std::string> RenderQrPng(const std::string& text);

}  // namespace wxnotice::tools::wxsim
