#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/util/error.h"

// Outbound HTTP on libcurl. Every request is bounded by its own time
// limits, follows up to 10 redirects over http and https only, and never uses a
// proxy for loopback addresses. Connections stay open after an answer that
// was read to its end and serve later requests of the same thread to the
// same peer.
namespace wxnotice::pkg::http {

// Negative counts as 0.
struct Timeouts {
  std::chrono::seconds connect{5};   // to establish a connection; 0: the library default
  std::chrono::seconds request{30};  // for the whole request and answer; 0: no limit
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;                  // sent with POST
  // Ends the transfer as soon as the final answer's headers are in, so the
  // body is never read (and a peer that stalls after them is not waited for).
  bool discard_body = false;
  Timeouts timeouts;
};

struct Response {
  long status_code = 0;
  std::string reason;                               // the status line's phrase
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Set when the answer broke off inside its body; body then holds what
  // had arrived.
  util::MaybeError read_error;

  // "502 Bad Gateway": code and reason phrase (the standard phrase when
  // the peer sent none, as HTTP/2 does).
  std::string Status() const;
};

// Sends one request. Any HTTP answer, whatever its status, is a Response.
// Errors (no answer came: bad or empty address, refused connection, time
// limit, too many redirects, a header value holding a line break) read
// `Post "address": cause`, with the address's query left out.
util::Result<Response> Do(const Request& request);

// The standard reason phrase of code, or "" when there is none.
std::string StatusText(long code);
// "code reason", with the standard phrase when reason is empty.
std::string StatusLine(long code, const std::string& reason);

}  // namespace wxnotice::pkg::http
