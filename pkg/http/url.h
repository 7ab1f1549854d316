#pragma once

#include <string>
#include <string_view>

namespace wxnotice::pkg::http {

// Percent-encodes everything but the unreserved characters
// (letters, digits, "-", ".", "_", "~"), so a value such as a ticket that
// holds "+", "/" or "=" survives as a query value.
std::string QueryEscape(std::string_view text);

// The address without its query and fragment: the form in which an
// address may appear in log lines and error texts (the query can hold the
// access token or the AppSecret).
std::string WithoutQuery(std::string_view url);

}  // namespace wxnotice::pkg::http
