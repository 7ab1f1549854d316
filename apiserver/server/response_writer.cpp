/*
 * Buffers one answer: the status is remembered until the first body write or Finish, at which
 * moment the headers are copied, so later header changes are ignored.
 */
#include "apiserver/server/response_writer.h"

#include <stdexcept>


namespace wxnotice::apiserver::server {

bool BodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

void ResponseWriter::WriteHeader(int status) {
  // The range is checked before the sent flag, so a bad code throws even after sending.
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  if (written_) return;
  status_ = status;
}

void ResponseWriter::WriteHeaderNow() {
  if (written_) return;
  written_ = true;
  sent_header_ = header_;
}

void ResponseWriter::Write(std::string_view bytes) {
  WriteHeaderNow();
  body_.append(bytes);
}

ResponseWriter::Answer ResponseWriter::Finish() {
  WriteHeaderNow();
  Answer answer{status_, std::move(sent_header_), std::move(body_)};
  // A 204 whose handler wrote "x" keeps its status but goes out with an empty body.
  if (!BodyAllowedForStatus(answer.status)) answer.body.clear();
  return answer;
}

}  // namespace wxnotice::apiserver::server
