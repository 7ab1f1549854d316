#include "apiserver/handlers/envelope.h"

#include "apiserver/model/http/response.h"
#include "apiserver/server/unavailable.h"

namespace wxnotice::apiserver::handlers {

void AnswerEnvelope(Context& c, pkg::util::AnyJson data, const pkg::util::MaybeError& err) {
  // The service logged the cause where it met it.
  if (err && err->Unavailable()) return Unavailable(c);
  if (err && err->Abandoned()) return c.DropConnection();  // nobody takes the answer
  model::http::Response response;
  response.Success = !err;
  response.Code = err ? 400 : 200;
  response.Message = err ? err->Text() : "ok";
  response.Data = std::move(data);
  c.JSON(static_cast<int>(response.Code), response);
}

std::string OkEnvelope(pkg::util::AnyJson data) {
  model::http::Response response{true, 200, "ok", std::move(data)};
  std::string body;
  pkg::util::AppendJson(body, response);
  return body;
}

void AnswerEnvelopeError(Context& c, int code, std::string message) {
  model::http::Response response{false, code, std::move(message), {}};
  c.JSON(code, response);
}

}  // namespace wxnotice::apiserver::handlers
