#include "apiserver/handlers/envelope.h"

#include "apiserver/model/http/response.h"
#include "apiserver/server/unavailable.h"

namespace wxnotice::apiserver::handlers {

namespace {

enum class Answer { kEnvelope, kOutage, kNone };

// How the API answers an error of each code: the database's failures with
// the outage answer, a requester that left with nothing, and everything
// else, the request's own faults included, with the envelope's 400 and the
// error's text.
Answer AnswerFor(pkg::util::ErrorCode code) {
  using pkg::util::ErrorCode;
  switch (code) {
    case ErrorCode::kUnavailable:
    case ErrorCode::kAborted:
    case ErrorCode::kDeadlineExceeded:
      return Answer::kOutage;
    case ErrorCode::kAbandoned:
      return Answer::kNone;
    case ErrorCode::kUnknown:
    case ErrorCode::kInvalidArgument:
    case ErrorCode::kNotFound:
    case ErrorCode::kAlreadyExists:
    case ErrorCode::kPermissionDenied:
    case ErrorCode::kInternal:
      break;
  }
  return Answer::kEnvelope;
}

}  // namespace

void AnswerEnvelope(Context& c, pkg::util::AnyJson data, const pkg::util::MaybeError& err) {
  // The service logged the cause where it met it.
  switch (err ? AnswerFor(err->Code()) : Answer::kEnvelope) {
    case Answer::kOutage:
      return Unavailable(c);
    case Answer::kNone:
      return c.DropConnection();  // nobody takes the answer
    case Answer::kEnvelope:
      break;
  }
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
