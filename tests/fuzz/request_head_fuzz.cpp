// Request heads (and bodies) as a connection reads them: the HTTP parser
// with the server's limits, then the request the handlers would see, its
// query and its Content-Type.
#include <cstdint>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "apiserver/server/form.h"
#include "apiserver/server/request_head.h"

namespace http = boost::beast::http;
namespace server = wxnotice::apiserver::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(server::kMaxHeaderBytes);
  parser.body_limit(1 << 20);  // [http] max_body_bytes' default
  parser.eager(true);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  boost::beast::error_code ec;
  try {
    while (!rest.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (ec == http::error::need_more) break;
      if (ec) return 0;
      if (used == 0) break;
      rest.remove_prefix(used);
    }
    if (!parser.is_done()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return 0;
    }
  } catch (const std::length_error&) {
    return 0;  // a field the parser cannot hold: answered 431
  }
  auto message = parser.release();
  auto request = server::ToRequest(message);
  if (!request) return 0;
  (void)server::ParseQuery(request->raw_query);
  (void)server::ParseMediaType(request->header.Get("Content-Type"));
  return 0;
}
