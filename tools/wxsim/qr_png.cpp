/*
 * Builds a PNG by hand: libqrencode yields the module matrix, each module becomes an 8 by 8 block
 * of grey pixels inside a light margin four modules wide, zlib deflates the scan lines, and the
 * file is framed as signature, IHDR, IDAT and IEND chunks. Returns nothing when encoding or
 * compression fails.
 */
#include "tools/wxsim/qr_png.h"

#include <qrencode.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

namespace wxnotice::tools::wxsim {
namespace {

constexpr int kScale = 8;
constexpr int kQuietZone = 4;

void AppendBigEndian(std::string& out, uint32_t v) {
  // Writes the most significant byte first, as PNG integers require.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void AppendChunk(std::string& png, const char* type, const std::string& data) {
  // The length counts the data only, while the CRC covers type and data together.
  AppendBigEndian(png, static_cast<uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  png += typed;
  AppendBigEndian(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                   static_cast<uInt>(typed.size()))));
}

}  // namespace

std::optional<std::string> RenderQrPng(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!qr) return std::nullopt;
  const int modules = qr->width + 2 * kQuietZone;
  // Example: a version 3 code is 29 modules wide; with 8 margin modules that makes 37, so the
  // image is 296 pixels square.
  const int side = modules * kScale;

  // Scan lines, each led by filter type 0; a module is dark when bit 0 is set.
  std::string raw;
  // Each row holds side pixels plus its filter byte, which is 296 × 297 bytes in the example.
  raw.reserve(static_cast<size_t>(side) * (side + 1));
  for (int y = 0; y < side; ++y) {
    raw += '\0';
    int my = y / kScale - kQuietZone;
    for (int x = 0; x < side; ++x) {
      int mx = x / kScale - kQuietZone;
      bool inside = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width;
      bool dark = inside && (qr->data[my * qr->width + mx] & 1);
      // Dark modules become black (0) and everything else white (0xff).
      raw += dark ? '\0' : '\xff';
    }
  }
  // compressBound gives the worst-case size; compress2 writes a zlib stream, the format IDAT
  // holds, and sets packed_size to the real length.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  packed.resize(packed_size);

  std::string header;
  AppendBigEndian(header, static_cast<uint32_t>(side));
  AppendBigEndian(header, static_cast<uint32_t>(side));
  header +=
      std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, grey, deflate, filter 0, no interlace

  std::string png = "\x89PNG\r\n\x1a\n";
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", packed);
  AppendChunk(png, "IEND", "");
  return png;
}

}  // namespace wxnotice::tools::wxsim
