/*
 * Sends the two outbound calls through Do. HttpPost builds a POST that stops once the answer's
 * headers are in and turns the Response into an Answer. HttpGet puts the params into the address's
 * query and returns the body together with any error, whatever the status. Both pass their time
 * limits on unchanged and never judge success by the status code.
 */
#include "pkg/http/http.h"

#include "pkg/http/url.h"
#include "pkg/log/log.h"

namespace wxnotice::pkg::http {

std::string Answer::Status() const { return StatusLine(StatusCode, Reason); }

util::Result<Answer> HttpPost(const std::string& url, const std::string& contentType,
                              const std::string& body, const Timeouts& timeouts) {
  log::Infof("pkg.http.HttpPost{url:%s,contentType:%s,body:%s}", url, contentType, body);
  // An empty type is still sent, as an empty header, instead of curl's own.
  std::string type_header = contentType.empty() ? "Content-Type;" : "Content-Type: " + contentType;
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {type_header};
  request.body = body;
  // Answer keeps only the status and the headers, so reading the body would only cost time.
  request.discard_body = true;
  request.timeouts = timeouts;
  auto response = Do(request);
  if (!response) return util::Error("http.HttpPost", response.Err());
  return Answer{response->status_code, response->reason, std::move(response->headers)};
}

Fetched HttpGet(const std::string& url, const std::map<std::string, std::string>& params,
                const Timeouts& timeouts) {
  std::string address = url + "?";
  bool first = true;
  // std::map iterates in key order, so params {"b":"2","a":"1"} give url?a=1&b=2.
  for (const auto& [key, value] : params) {
    if (!first) address += '&';
    first = false;
    address += QueryEscape(key) + "=" + QueryEscape(value);
  }
  Request request;
  request.url = address;
  request.timeouts = timeouts;
  auto response = Do(request);
  // When no answer came, the status stays 0 and the body is empty.
  if (!response) return {"", util::Error("pkg.http.HttpGet==", response.Err())};
  if (response->read_error) {
    return {std::move(response->body),
            util::Error("pkg.http.HttpGet.read==", *response->read_error), response->status_code};
  }
  return {std::move(response->body), std::nullopt, response->status_code};
}

}  // namespace wxnotice::pkg::http
