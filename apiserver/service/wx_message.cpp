/*
 * Reads a callback's XML body into a WxMessageReq by matching each child element of the first root
 * element to the msg field of the same name. Integer fields go through ReadInteger and the rest
 * take the element's text as sent. Whitespace-only text is kept. The syntax error is checked only
 * after the loop, so whatever tree the parser built is read into msg first.
 */
#include "apiserver/service/wx_message.h"

#include <charconv>

#include <pugixml.hpp>

namespace wxnotice::apiserver::service {

using model::http::WxMessageReq;
using pkg::util::Error;
using pkg::util::MaybeError;

namespace {

// All character data of an element, CDATA sections included.
std::string TextOf(const pugi::xml_node& element) {
  std::string text;
  for (auto child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// Surrounding blanks are trimmed, and text that is blank or empty reads as 0 without error.
MaybeError ReadInteger(const std::string& text, const char* name, int64_t& out) {
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) {
    out = 0;
    return std::nullopt;
  }
  std::string_view digits(text.data() + first, last - first + 1);
  // from_chars rejects a leading '+', so it is dropped; "+-5" keeps its '+' and fails rather than
  // reading as -5.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Trailing characters fail too: for "12a" parsing stops at 'a' and end falls short; a value out
  // of int64 range fails through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Error(std::string("element ") + name + ": invalid integer " + std::string(digits));
  }
  return std::nullopt;
}

}  // namespace

MaybeError ParseWxMessage(const std::string& body, WxMessageReq& msg) {
  pugi::xml_document doc;
  // Text of blanks alone is a value too (a phone of "  " is stored as sent).
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                pugi::encoding_utf8);
  pugi::xml_node root = doc.first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  // A null root, when the body holds no element, yields no children, so nothing is read.
  for (pugi::xml_node element : root.children()) {
    if (element.type() != pugi::node_element) continue;
    MaybeError failure;
    // Every field of msg is visited, and only the one named like the element is set; a repeated
    // element overwrites the earlier value.
    pkg::util::ForEachField(msg, [&](const auto& field, auto& value) {
      if (field.name != element.name()) return;
      using T = std::decay_t<decltype(value)>;
      if constexpr (std::is_same_v<T, int64_t>) {
        failure = ReadInteger(TextOf(element), field.name.data(), value);
      } else {
        value = TextOf(element);
      }
    });
    // The first integer that does not read stops the loop, and later elements stay unread.
    if (failure) return failure;
  }
  if (!parsed) return Error(std::string("XML syntax error: ") + parsed.description());
  return std::nullopt;
}

}  // namespace wxnotice::apiserver::service
