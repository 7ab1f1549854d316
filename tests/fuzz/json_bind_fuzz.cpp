// JSON request bodies bound into the notice API's request records, as
// POST /notice/message and /notice/msgtype read them.
#include <cstdint>
#include <string_view>

#include "apiserver/model/http/message.h"
#include "apiserver/model/message_type.h"
#include "apiserver/server/bind_json.h"

namespace server = wxnotice::apiserver::server;
namespace model = wxnotice::apiserver::model::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  model::MessageReq message;
  (void)server::DecodeJson(body, message);
  (void)message.Validate();
  wxnotice::apiserver::model::MessageType type;
  (void)server::DecodeJson(body, type);
  (void)type.Validate();
  (void)server::ReadJsonValue(body);
  return 0;
}
