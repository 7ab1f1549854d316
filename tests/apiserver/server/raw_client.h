#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace wxnotice::tests {

// A plain TCP connection to 127.0.0.1, for what an HTTP library will not
// do: stalling halfway, pipelining, holding many connections open.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);

  struct Response {
    std::string head;  // the status line and header lines as sent, without the blank line
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  // Reads one response (headers and a Content-Length body); nullopt when
  // the connection ends first or the time runs out.
  std::optional<Response> ReadResponse(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the server closes the connection; false when the time runs
  // out first. Whatever arrives meanwhile is dropped.
  bool WaitForClose(std::chrono::milliseconds limit);

 private:
  // Reads more into pending_; false on close, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

}  // namespace wxnotice::tests
