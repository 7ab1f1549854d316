/*
 * Runs a small HTTP server on loopback for tests. The constructor binds a free port and starts a
 * thread that accepts one connection at a time, reads one request, records it and answers with
 * status_. Tests build URLs with Url, read what arrived with Requests and reset it with Clear;
 * requests_ is shared between the serving thread and these calls under mutex_. A pipe wakes the
 * thread at destruction, because poll on the listener alone would wait forever.
 */
#include "tests/support/binding_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace wxnotice::tests {
namespace {

// A peer that stops sending mid-request is given up after this long.
constexpr int kReadLimitMs = 5000;

// Cast to unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Appends what arrives on fd to buffer; false at the end of the stream,
// on an error or when nothing came in time.
bool ReadMore(int fd, std::string& buffer) {
  // poll bounds the wait; recv alone would block on a silent peer.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kReadLimitMs) <= 0) return false;
  char chunk[4096];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

void SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; on any error the rest
    // of the text is dropped.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

const char* Reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other code gets the generic phrase Status.
    default: return "Status";
  }
}

}  // namespace

BindingEndpoint::BindingEndpoint() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 from zero-initialisation lets the kernel choose; getsockname then reads the chosen port
  // back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    // pipe2 is the last step, so on any failure only the listener can be open.
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("binding endpoint: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, after port_ and wake_ are set.
  thread_ = std::thread([this] { Serve(); });
}

BindingEndpoint::~BindingEndpoint() {
  // Closing the write end makes the read end readable, which ends Serve. This must come before
  // join, and the read end and the listener stay open until the thread is gone.
  close(wake_[1]);
  thread_.join();
  close(wake_[0]);
  close(listener_);
}

std::string BindingEndpoint::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<BindingEndpoint::Request> BindingEndpoint::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void BindingEndpoint::Clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void BindingEndpoint::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Retries on error, such as an interrupted poll.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;  // the write end was closed: stop
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Connections are served one after another; a second client waits in the listen backlog of 16.
    Handle(connection);
    close(connection);
  }
}

// One request per connection: the service's binding post is a single
// POST with a Content-Length.
void BindingEndpoint::Handle(int connection) {
  std::string buffer;
  size_t head_end;
  // Reads until the blank line that ends the head; a peer that closes or stays silent is dropped
  // without being recorded.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(connection, buffer)) return;
  }
  Request request;
  size_t content_length = 0;
  bool expect_continue = false;
  size_t line_start = 0;
  for (bool first = true; line_start < head_end; first = false) {
    size_t line_end = buffer.find("\r\n", line_start);
    std::string line = buffer.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      size_t space = line.find(' ');
      // The request line is method, path and version, so the path lies between the first and the
      // last space.
      request.method = line.substr(0, space);
      request.path = line.substr(space + 1, line.rfind(' ') - space - 1);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names compare case-insensitively; a line without a colon is skipped.
    std::string name = Lower(line.substr(0, colon));
    size_t value_start = line.find_first_not_of(' ', colon + 1);
    std::string value = value_start == std::string::npos ? "" : line.substr(value_start);
    if (name == "content-type") request.content_type = value;
    if (name == "content-length") content_length = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "expect" && Lower(value) == "100-continue") expect_continue = true;
  }
  // A client that sent Expect: 100-continue waits for this before sending the body.
  if (expect_continue) SendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n");
  // Body bytes that came with the head are kept, and reading continues until Content-Length is
  // reached. resize drops anything beyond it, and without that header the body ends up empty.
  request.body = buffer.substr(head_end + 4);
  while (request.body.size() < content_length) {
    if (!ReadMore(connection, request.body)) return;
  }
  request.body.resize(content_length);
  {
    // A request is recorded only once complete, under the lock that Requests and Clear also take.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  unsigned status = status_;
  // The body is the reason phrase, and Connection: close matches closing the connection after one
  // request.
  std::string body = Reason(status);
  SendAll(connection, "HTTP/1.1 " + std::to_string(status) + " " + body +
                          "\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace wxnotice::tests
