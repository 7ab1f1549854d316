#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace wxnotice::apiserver::server {

// Values of a query string or a form by name, each name's values in order.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// What could be read of a query or form, and the first failure met.
struct ParsedForm {
  FormValues values;
  pkg::util::MaybeError err;
};

// Appends the values of from after those of into, name by name.
void MergeValues(FormValues& into, const FormValues& from);

// Percent-decodes a query component; "+" is a blank. Fails on a "%" that
// is not followed by two hexadecimal digits.
pkg::util::Result<std::string> QueryUnescape(std::string_view text);
// Percent-decodes a URL path; "+" stays. Fails like QueryUnescape.
pkg::util::Result<std::string> PathUnescape(std::string_view text);

// Reads "a=1&b=2&a=3". A pair that cannot be read (a malformed escape, a
// ";" in it) is left out and its failure reported; the others are kept.
ParsedForm ParseQuery(std::string_view raw);

// A Content-Type value: the type in lower case and the parameters by lower
// case name.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
// Fails when the value has no type or a parameter is malformed.
pkg::util::Result<MediaType> ParseMediaType(std::string_view value);

// The values of the named form fields of a multipart/form-data body; file
// parts are left out. Fails when the body is not well formed.
pkg::util::Result<FormValues> ParseMultipartForm(std::string_view body, std::string_view boundary);

}  // namespace wxnotice::apiserver::server
