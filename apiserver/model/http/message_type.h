#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "apiserver/model/message_type.h"
#include "pkg/util/record.h"

namespace wxnotice::apiserver::model::http {

// The answer of POST /notice/msgtype.
struct MessageTypeResp {
  int64_t RowsAffected = 0;  // rows inserted, or rows the update changed
  std::string Method;        // "insert" or "update"

  static constexpr auto Fields() {
    using pkg::util::Field;
    return std::make_tuple(
        Field<MessageTypeResp, int64_t>{"RowsAffected", &MessageTypeResp::RowsAffected,
                                        "rows_affected", "rows_affected", ""},
        Field<MessageTypeResp, std::string>{"Method", &MessageTypeResp::Method, "method", "method",
                                            ""});
  }
};

}  // namespace wxnotice::apiserver::model::http
