#pragma once

#include <cstdint>
#include <string>

#include "pkg/util/json.h"
#include "pkg/util/record.h"

namespace wxnotice::apiserver::model::http {

// The envelope of every notice API answer:
// {"success":true,"code":200,"message":"ok","data":...}
struct Response {
  bool Success = false;
  int64_t Code = 0;
  std::string Message;
  pkg::util::AnyJson Data;  // null when there is none

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("Success", &Response::Success, "success"),
                           F("Code", &Response::Code, "code"),
                           F("Message", &Response::Message, "message"),
                           F("Data", &Response::Data, "data"));
  }
};

}  // namespace wxnotice::apiserver::model::http
