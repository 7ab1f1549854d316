/*
 * Parses request input: it percent-decodes query and path text, splits a query string into
 * name/value lists, reads a Content-Type value into a lower-case type and its parameters, and
 * pulls the plain fields out of a multipart/form-data body. The multipart reader cuts the body at
 * each boundary delimiter. ReadPart splits each part's headers from its content. ParseMediaType
 * then reads the part's Content-Disposition to decide whether the part is a named field that is
 * not a file. Returned values are copied out of the input strings.
 */
#include "apiserver/server/form.h"

#include <algorithm>
#include <cctype>

namespace wxnotice::apiserver::server {
namespace {

using pkg::util::Error;
using pkg::util::Result;

// The value 0 to 15 of one hexadecimal digit in either case, or -1 for any other byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%XY" into the one byte 16*X+Y, so "%2F" gives 0x2F, and with plus_is_blank turns
// "+" into a blank; every other byte is copied unchanged.
Result<std::string> Unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two bytes must follow the "%": for "a%4" (size 3, i=1) i+2 is 3, not below the size, so it
      // fails, quoting up to three bytes from the "%".
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        std::string_view bad = text.substr(i, 3);
        return Error("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsTokenChar(char c) {
  // Control bytes, the blank, DEL, every byte above 0x7f and the listed separators are not token
  // bytes.
  if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// One part of a multipart body: its header lines and its content.
struct Part {
  std::string disposition;
  std::string_view content;
};

Result<Part> ReadPart(std::string_view part) {
  // The part's headers end at the first empty line.
  size_t end = part.find("\r\n\r\n");
  size_t skip = 4;
  // A part that opens with a line end has no headers at all, and its content starts right after
  // those two bytes.
  if (part.substr(0, 2) == "\r\n") {
    end = 0;
    skip = 2;
  }
  if (end == std::string_view::npos) return Error("multipart: part without header end");
  Part out;
  std::string_view headers = part.substr(0, end);
  // Of the header lines, only Content-Disposition is kept, its name matched in any letter case; a
  // later one replaces an earlier one.
  while (!headers.empty()) {
    size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("multipart: malformed part header");
    if (Lower(Trim(line.substr(0, colon))) == "content-disposition") {
      out.disposition = std::string(Trim(line.substr(colon + 1)));
    }
  }
  out.content = part.substr(end + skip);
  return out;
}

}  // namespace

// Names found only in from are created in into; a name in both keeps into's values first, so a:[1]
// merged with a:[2] gives a:[1,2].
void MergeValues(FormValues& into, const FormValues& from) {
  for (const auto& [name, values] : from) {
    auto& target = into[name];
    target.insert(target.end(), values.begin(), values.end());
  }
}

Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }
Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }

ParsedForm ParseQuery(std::string_view raw) {
  ParsedForm out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!out.err) out.err = Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    // A pair without "=" gets an empty value: "flag" reads as flag:[""].
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!out.err) out.err = key ? value.Err() : key.Err();
      continue;
    }
    out.values[*key].push_back(std::move(*value));
  }
  return out;
}

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType out;
  size_t semi = value.find(';');
  // The type is everything before the first ";", trimmed and lowered: " Text/HTML ; charset=x" has
  // the type "text/html".
  out.type = Lower(Trim(value.substr(0, semi)));
  if (out.type.empty()) return Error("mime: no media type");
  std::string_view rest =
      semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!Trim(rest).empty()) {
    rest = Trim(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return Error("mime: invalid media parameter");
    std::string name = Lower(Trim(rest.substr(0, eq)));
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Error("mime: invalid media parameter");
    }
    rest = Trim(rest.substr(eq + 1));
    std::string param;
    // A quoted value runs to the next unescaped quote, and a backslash keeps the byte after it
    // literally. A missing closing quote fails.
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        param += rest[i];
      }
      if (i >= rest.size()) return Error("mime: invalid media parameter");
      rest.remove_prefix(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && IsTokenChar(rest[i])) ++i;
      if (i == 0) return Error("mime: invalid media parameter");
      param = std::string(rest.substr(0, i));
      rest.remove_prefix(i);
    }
    rest = Trim(rest);
    // Only a ";" may follow a value, opening the next parameter; a trailing ";" with nothing after
    // it is accepted.
    if (!rest.empty()) {
      if (rest.front() != ';') return Error("mime: invalid media parameter");
      rest.remove_prefix(1);
    }
    if (out.params.count(name)) return Error("mime: duplicate parameter name");
    out.params[name] = std::move(param);
  }
  return out;
}

Result<FormValues> ParseMultipartForm(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return Error("no multipart boundary param in Content-Type");
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may start the body or follow a preamble.
  size_t pos = 0;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    size_t first = body.find(delimiter);
    if (first == std::string_view::npos) return Error("multipart: NextPart: EOF");
    pos = first + delimiter.size();
  }

  FormValues out;
  while (true) {
    std::string_view rest = body.substr(pos);
    if (rest.substr(0, 2) == "--") return out;  // the closing delimiter
    // Transport padding may follow a delimiter before its line end.
    size_t eol = rest.find("\r\n");
    // After a delimiter, only blanks and tabs may come before the line end; anything else fails
    // the body.
    if (eol == std::string_view::npos || Trim(rest.substr(0, eol)) != "") {
      return Error("multipart: NextPart: EOF");
    }
    size_t start = pos + eol + 2;
    // The part ends at the line end before the next delimiter, and that line end belongs to the
    // delimiter, not to the content.
    size_t next = body.find(delimiter, start);
    if (next == std::string_view::npos) return Error("multipart: NextPart: unexpected EOF");
    auto part = ReadPart(body.substr(start, next - start));
    if (!part) return part.Err();
    pos = next + delimiter.size();

    auto disposition = ParseMediaType(part->disposition);
    // A part whose disposition does not parse or is not form-data is skipped, not failed.
    if (!disposition || disposition->type != "form-data") continue;
    auto name = disposition->params.find("name");
    if (name == disposition->params.end() || name->second.empty()) continue;
    if (disposition->params.count("filename")) continue;  // a file, not a value
    out[name->second].push_back(std::string(part->content));
  }
}

}  // namespace wxnotice::apiserver::server
