#pragma once

#include <cstdint>
#include <optional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "apiserver/server/request.h"

// From a parsed request message to the request the handlers see.
namespace wxnotice::apiserver::server {

// A request line and header fields larger than this are answered 431.
inline constexpr uint32_t kMaxHeaderBytes = 1 << 20;

// The request of a parsed message, its body moved out of it. None when the
// target is neither origin form ("/a?b"), absolute form ("http://h/a?b")
// nor "*", or when its path holds a malformed percent escape: answered 400.
std::optional<Request> ToRequest(boost::beast::http::request<boost::beast::http::string_body>& message);

}  // namespace wxnotice::apiserver::server
