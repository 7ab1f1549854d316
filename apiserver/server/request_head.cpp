/*
 * Turns a parsed Beast request into the Request the handlers see: the target is split into path
 * and query, the path is percent-decoded, and method, raw query, every header field and the body
 * are copied or moved over. A target of unknown form or a path with a bad escape yields no
 * request.
 */
#include "apiserver/server/request_head.h"

#include "apiserver/server/form.h"

namespace wxnotice::apiserver::server {
namespace {

namespace http = boost::beast::http;

// Splits a request target into the raw path and query. Origin form
// ("/a?b"), absolute form ("http://host/a?b") and "*" are accepted.
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  if (target == "*") {
    // The asterisk form becomes the path itself, with an empty query.
    path = target;
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    size_t start = target.find_first_of("/?", scheme + 3);
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  size_t mark = target.find('?');
  path = target.substr(0, mark);
  query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  return true;
}

}  // namespace

std::optional<Request> ToRequest(http::request<http::string_body>& message) {
  std::string_view raw_path, raw_query;
  if (!SplitTarget(message.target(), raw_path, raw_query)) return std::nullopt;
  auto path = PathUnescape(raw_path);
  if (!path) return std::nullopt;
  Request request;
  request.method = std::string(message.method_string());
  request.path = std::move(*path);
  request.raw_query = std::string(raw_query);
  // Each field is added in order, so repeated header names keep all their values.
  for (const auto& field : message) {
    request.header.Add(field.name_string(), std::string(field.value()));
  }
  // The message's body is left moved-from.
  request.body = std::move(message.body());
  return request;
}

}  // namespace wxnotice::apiserver::server
