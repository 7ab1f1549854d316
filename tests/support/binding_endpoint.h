#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wxnotice::tests {

// A business system's binding endpoint on a free loopback port, for the
// life of the object: it records every request and answers each with the
// status set (200 at first) and a short text body, then closes the
// connection. Throws std::runtime_error when it cannot listen.
class BindingEndpoint {
 public:
  struct Request {
    std::string method;
    std::string path;          // the request target, query included
    std::string content_type;  // empty when the header was absent
    std::string body;
  };

  BindingEndpoint();
  ~BindingEndpoint();
  BindingEndpoint(const BindingEndpoint&) = delete;
  BindingEndpoint& operator=(const BindingEndpoint&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;
  void SetStatus(unsigned status) { status_ = status; }

  // The requests received so far, oldest first. A request is recorded
  // before it is answered, so a caller that got the answer finds it here.
  std::vector<Request> Requests() const;
  void Clear();

 private:
  void Serve();
  void Handle(int connection);

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe whose closing ends Serve
  int port_ = 0;
  std::atomic<unsigned> status_{200};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace wxnotice::tests
