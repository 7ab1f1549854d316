// Query strings and form bodies (URL-encoded and multipart) bound into the
// notice API's request records, as a request's form is read. The input is
// the Content-Type, a newline, the raw query, a newline, then the body.
#include <cstdint>
#include <string_view>

#include "apiserver/model/http/message.h"
#include "apiserver/model/message_type.h"
#include "apiserver/server/bind_form.h"
#include "apiserver/server/form.h"

namespace server = wxnotice::apiserver::server;
namespace model = wxnotice::apiserver::model::http;

namespace {

std::string_view Line(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view content_type = Line(rest);
  std::string_view raw_query = Line(rest);
  std::string_view body = rest;

  server::FormValues values;
  auto media = server::ParseMediaType(content_type);
  if (media && media->type == "application/x-www-form-urlencoded") values = server::ParseQuery(body).values;
  server::MergeValues(values, server::ParseQuery(raw_query).values);
  if (media && media->type == "multipart/form-data") {
    auto boundary = media->params.find("boundary");
    auto parts = server::ParseMultipartForm(body, boundary == media->params.end() ? "" : boundary->second);
    if (parts) server::MergeValues(values, *parts);
  }
  (void)server::QueryUnescape(body);
  (void)server::PathUnescape(raw_query);

  model::MessageReq message;
  (void)server::DecodeForm(values, message);
  wxnotice::apiserver::model::MessageType type;
  (void)server::DecodeForm(values, type);
  return 0;
}
