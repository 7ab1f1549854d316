/*
 * Words the form decoder's parse errors as "func: parsing "text": invalid syntax" or "value out of
 * range", and reads form booleans from a fixed set of spellings.
 */
#include "apiserver/server/bind_form.h"

namespace wxnotice::apiserver::server::detail {

using pkg::util::Error;

Error SyntaxError(std::string_view func, std::string_view text) {
  return Error(std::string(func) + ": parsing \"" + std::string(text) + "\": invalid syntax");
}

Error RangeError(std::string_view func, std::string_view text) {
  return Error(std::string(func) + ": parsing \"" + std::string(text) + "\": value out of range");
}

pkg::util::MaybeError ParseFormBool(std::string_view text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    out = true;
    return std::nullopt;
  }
  // An empty value counts as false, so a name sent without a value clears the flag; any other text
  // fails, naming strconv.ParseBool.
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "FALSE" ||
      text == "false" || text == "False") {
    out = false;
    return std::nullopt;
  }
  return SyntaxError("strconv.ParseBool", text);
}

}  // namespace wxnotice::apiserver::server::detail
