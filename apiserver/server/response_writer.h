#pragma once

#include <string>
#include <string_view>

#include "apiserver/server/header.h"

namespace wxnotice::apiserver::server {

// Whether an answer with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowedForStatus(int status);

// The answer of one request, buffered whole and sent when the handler
// chain ends. "Sent" below means what the client will get: the status and
// headers are fixed by the first write to the body (or WriteHeaderNow);
// changes after that have no effect, and later writes append to the body.
class ResponseWriter {
 public:
  // The headers to send; once sent, changes to them have no effect.
  HeaderMap& Header() { return header_; }
  // Remembers status until the headers are sent; ignored afterwards.
  // Throws std::invalid_argument for a status outside 100..999.
  void WriteHeader(int status);
  // Sends the status and headers as they stand, without a body byte.
  void WriteHeaderNow();
  // Sends the headers if not yet sent and appends bytes to the body.
  void Write(std::string_view bytes);

  int Status() const { return status_; }
  // Whether the status and headers are sent.
  bool Written() const { return written_; }
  // Bytes written to the body so far.
  size_t Size() const { return body_.size(); }

  // The answer as the client gets it: an answer that was never written is
  // an empty one with the remembered status; 1xx, 204 and 304 lose their
  // body. A body goes with the content type its handler set (none: none).
  struct Answer {
    int status = 200;
    HeaderMap header;
    std::string body;
  };
  Answer Finish();

 private:
  int status_ = 200;
  bool written_ = false;
  HeaderMap header_;
  HeaderMap sent_header_;
  std::string body_;
};

}  // namespace wxnotice::apiserver::server
