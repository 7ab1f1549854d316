#pragma once

#include <string>

#include "apiserver/model/http/wx_message.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::service {

// Reads the elements of a callback's root (whatever its name) into msg, in
// document order. A value that does not read, or broken XML, ends the
// reading with an error: the elements read before stay in msg.
pkg::util::MaybeError ParseWxMessage(const std::string& body, model::http::WxMessageReq& msg);

}  // namespace wxnotice::apiserver::service
