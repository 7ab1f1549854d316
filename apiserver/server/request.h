#pragma once

#include <string>

#include "apiserver/server/header.h"

namespace wxnotice::apiserver::server {

// One request as the handlers see it.
struct Request {
  std::string method;
  std::string path;       // decoded
  std::string raw_query;  // as sent, without "?"
  HeaderMap header;
  std::string body;
};

}  // namespace wxnotice::apiserver::server
