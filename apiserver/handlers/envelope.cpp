#include "apiserver/handlers/envelope.h"

#include "apiserver/model/http/response.h"
#include "apiserver/server/unavailable.h"

namespace wxnotice::apiserver::handlers {

namespace {

enum class Answer { kEnvelope, kOutage, kNone };

struct CodeAnswer {
  Answer answer;
  int status = 0;  // of the envelope
};

// How the API answers an error of each code: the database's failures with
// the outage answer, a requester that left with nothing, and everything
// else with the envelope and the error's text: the caller's identity and
// rights with 401 and 403, a key bound to another request with 422, any
// other fault, the request's own included, with 400.
CodeAnswer AnswerFor(pkg::util::ErrorCode code) {
  using pkg::util::ErrorCode;
  switch (code) {
    case ErrorCode::kUnavailable:
    case ErrorCode::kAborted:
    case ErrorCode::kDeadlineExceeded:
      return {Answer::kOutage};
    case ErrorCode::kAbandoned:
      return {Answer::kNone};
    case ErrorCode::kUnauthenticated:
      return {Answer::kEnvelope, 401};
    case ErrorCode::kPermissionDenied:
      return {Answer::kEnvelope, 403};
    case ErrorCode::kFailedPrecondition:
      return {Answer::kEnvelope, 422};
    case ErrorCode::kUnknown:
    case ErrorCode::kInvalidArgument:
    case ErrorCode::kNotFound:
    case ErrorCode::kAlreadyExists:
    case ErrorCode::kInternal:
      break;
  }
  return {Answer::kEnvelope, 400};
}

}  // namespace

void AnswerEnvelope(Context& c, pkg::util::AnyJson data, const pkg::util::MaybeError& err) {
  // The service logged the cause where it met it.
  const CodeAnswer how = err ? AnswerFor(err->Code()) : CodeAnswer{Answer::kEnvelope, 200};
  switch (how.answer) {
    case Answer::kOutage:
      return Unavailable(c);
    case Answer::kNone:
      return c.DropConnection();  // nobody takes the answer
    case Answer::kEnvelope:
      break;
  }
  model::http::Response response;
  response.Success = !err;
  response.Code = how.status;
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

}  // namespace wxnotice::apiserver::handlers
