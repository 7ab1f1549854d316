#pragma once

#include <map>
#include <string>

#include "pkg/http/client.h"
#include "pkg/util/error.h"

// Two plain outbound operations: the binding post and the QR-image fetch.
namespace wxnotice::pkg::http {

// That an answer came, and what it said about itself.
struct Answer {
  long StatusCode = 0;
  std::string Reason;
  std::multimap<std::string, std::string> Header;  // names in lower case

  std::string Status() const;  // "500 Internal Server Error"
};

// Logs "pkg.http.HttpPost{url:...,contentType:...,body:...}" at INFO, then
// POSTs body to url with that Content-Type. Any HTTP answer, whatever its
// status, is success; its body is not read. Errors (no answer: an empty or
// unusable url, no connection, the time limit) are wrapped "http.HttpPost".
util::Result<Answer> HttpPost(const std::string& url, const std::string& contentType,
                              const std::string& body, const Timeouts& timeouts = {});

// The body of an answer and the error that came with it.
struct Fetched {
  std::string body;
  util::MaybeError err;
  long status = 0;  // the answer's status; 0 when none came
};

// GETs url + "?" + the params as key=value pairs joined by "&", keys and
// values percent-escaped (the "?" is there even with no params). Returns
// the body whatever the status. Errors: no answer, wrapped
// "pkg.http.HttpGet=="; the body broke off, wrapped "pkg.http.HttpGet.read=="
// beside what had been read.
Fetched HttpGet(const std::string& url, const std::map<std::string, std::string>& params,
                const Timeouts& timeouts = {});

}  // namespace wxnotice::pkg::http
