// Callback bodies of POST /wx (and the XML inside a safe-mode envelope)
// read into a callback message.
#include <cstdint>
#include <string>

#include "apiserver/service/wx_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  wxnotice::apiserver::model::http::WxMessageReq message;
  (void)wxnotice::apiserver::service::ParseWxMessage(body, message);
  return 0;
}
