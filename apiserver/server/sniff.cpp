/*
 * Guesses a MIME type from at most the first 512 bytes of a body by testing signatures in a fixed
 * order and returning the first that matches. HTML tags and the XML declaration are tried after
 * skipping leading white space; every binary signature is tried on the untrimmed bytes, either as
 * an exact prefix or as a masked pattern where mask bytes of zero accept any byte at that
 * position. The groups run PDF and PostScript, byte-order marks, images, WebP, more images, audio
 * and video, MP4 by walking its box, WebM, the font object, then fonts and archives. Data with no
 * binary control byte falls back to text/plain; the rest is application/octet-stream.
 */
#include "apiserver/server/sniff.h"

#include <cstdint>
#include <cstring>

namespace wxnotice::apiserver::server {
namespace {

// Only this many bytes are looked at; a signature that starts beyond them never matches.
constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  // Vertical tab is not in this set, so it stops the trimming.
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// "<TAG" in any letter case after leading white space, followed by a blank
// or ">".
bool MatchHtml(std::string_view data, std::string_view tag) {
  // One byte past the tag is needed for the closing blank or ">".
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds case only where the tag holds a letter, so "<html " matches "<HTML"
    // while "<" and "!" compare exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  char next = data[tag.size()];
  // "<br>" does not match "<B" because 'r' follows, but it matches "<BR".
  return next == ' ' || next == '>';
}

bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // Data shorter than the pattern never matches; the mask is read at the same indexes, so it must
  // be at least as long.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Where the mask byte is zero the data byte becomes zero and matches the zero in the pattern.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool MatchExact(std::string_view data, std::string_view prefix) {
  // substr clamps to the data, so data shorter than the prefix compares unequal.
  return data.substr(0, prefix.size()) == prefix;
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The first four bytes give the box size, big-endian.
  uint32_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The box must lie within the data and be a multiple of 4; a size of 0 passes here but leaves
  // the loop empty, so it returns false.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands sit at 4-byte steps from offset 8; three bytes are compared, so any brand beginning
  // "mp4" matches.
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsText(std::string_view data) {
  for (char ch : data) {
    unsigned char b = static_cast<unsigned char>(ch);
    // Tab, line feed, form feed, carriage return and 0x1B are allowed; the other bytes up to 0x1F
    // are not, and bytes from 0x20 up never fail.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// Each tag goes through MatchHtml, so "<A" needs a blank or ">" after it and "<!--" followed
// directly by text fails.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// A signature that tests only the bits its mask keeps.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

// Checked in this order after HTML and XML, on the body as it is.
struct Exact {
  std::string_view prefix;
  const char* type;
};

// Tried on the untrimmed bytes after PDF and PostScript.
constexpr Masked kBoms[] = {
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

// The zero mask bytes skip the size field between the two fixed parts.
constexpr Masked kWebp = {"RIFF\x00\x00\x00\x00WEBPVP"sv,
                          "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "image/webp"};

constexpr Exact kImagesAfterWebp[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

constexpr Masked kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

constexpr Exact kAfterMp4[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
};

// 34 bytes of anything, then "LP".
constexpr Masked kFontObject = {
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"};

constexpr Exact kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  // substr clamps, so shorter data is kept whole.
  data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() &&
         IsWhitespace(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  // Only the HTML, XML and text checks use the trimmed bytes, so leading white space before a
  // binary signature such as "%PDF-" defeats it.
  std::string_view trimmed = data.substr(first_non_ws);

  for (auto tag : kHtmlTags) {
    if (MatchHtml(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (MatchExact(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (MatchExact(data, "%PDF-")) return "application/pdf";
  if (MatchExact(data, "%!PS-Adobe-")) return "application/postscript";
  for (const auto& sig : kBoms) {
    if (MatchMasked(data, sig.pattern, sig.mask)) return sig.type;
  }
  for (const auto& sig : kImages) {
    if (MatchExact(data, sig.prefix)) return sig.type;
  }
  if (MatchMasked(data, kWebp.pattern, kWebp.mask)) return kWebp.type;
  for (const auto& sig : kImagesAfterWebp) {
    if (MatchExact(data, sig.prefix)) return sig.type;
  }
  for (const auto& sig : kAudioVideo) {
    if (MatchMasked(data, sig.pattern, sig.mask)) return sig.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  for (const auto& sig : kAfterMp4) {
    if (MatchExact(data, sig.prefix)) return sig.type;
  }
  if (MatchMasked(data, kFontObject.pattern, kFontObject.mask)) return kFontObject.type;
  for (const auto& sig : kFontsAndArchives) {
    if (MatchExact(data, sig.prefix)) return sig.type;
  }
  // Empty or all-white-space data has no binary byte and is reported as text/plain.
  if (IsText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace wxnotice::apiserver::server
