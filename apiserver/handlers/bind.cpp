#include "apiserver/handlers/bind.h"

#include "pkg/util/text.h"

namespace wxnotice::apiserver::handlers {
namespace {

using pkg::util::Error;

// The Content-Type as Bind compares it: up to the first blank or ";".
std::string BindingContentType(const Context& c) {
  std::string type = c.GetHeader("Content-Type");
  if (size_t cut = type.find_first_of(" ;"); cut != std::string::npos) type.resize(cut);
  return type;
}

}  // namespace

BodyDecoder ChooseDecoder(const Context& c) {
  if (c.Method() == "GET") return BodyDecoder::kForm;
  // Media types are case-insensitive (RFC 9110, section 8.3.1).
  const std::string type = BindingContentType(c);
  auto is = [&type](std::string_view name) { return pkg::util::EqualFoldAscii(type, name); };
  if (is("application/json")) return BodyDecoder::kJson;
  if (is("application/xml") || is("text/xml") || is("application/x-yaml") ||
      is("application/msgpack") || is("application/x-msgpack") || is("application/x-protobuf")) {
    return BodyDecoder::kUnsupported;
  }
  return BodyDecoder::kForm;  // "multipart/form-data" included: the form reads its fields
}

Error UnsupportedBodyError(const Context& c) {
  return Error("unsupported content type " + BindingContentType(c));
}

}  // namespace wxnotice::apiserver::handlers
