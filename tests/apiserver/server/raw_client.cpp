/*
 * Speaks raw HTTP/1.1 to a local port over a blocking TCP socket so tests can control the bytes
 * exactly. The constructor connects, and Send writes every byte. ReadResponse pulls data through
 * Fill into pending_ until a whole head and its Content-Length body are there, and leaves any
 * further bytes in pending_, so pipelined responses come out one per call. WaitForClose drains the
 * socket until the server closes it, and each call measures all its waits against one deadline.
 */
#include "tests/apiserver/server/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace wxnotice::tests {

// If socket or connect fails, fd_ ends as -1, which Connected reports; the constructor does not
// throw.
RawConnection::RawConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits with poll for the milliseconds left before the deadline and then does one recv of up to 16
// KiB; a deadline already past, a poll time-out, or a recv of 0 or less all return false.
bool RawConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[16384];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<RawConnection::Response> RawConnection::ReadResponse(
    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  // The head ends at the first blank line, so short reads are repeated until "\r\n\r\n" is
  // buffered.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  Response response;
  std::string head = pending_.substr(0, end);
  response.head = head;
  // Removes the head together with its four-byte "\r\n\r\n" terminator, so pending_ starts at the
  // body.
  pending_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The three characters after the first space are the code, so "HTTP/1.1 503 Service Unavailable"
  // gives 503.
  response.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Leading spaces are stripped from the value; a repeated header name keeps only its last value
    // in the map.
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers[name] = value;
    pos = next + 2;
  }
  // Without Content-Length the body is taken as empty; chunked bodies are not decoded.
  size_t length =
      response.headers.count("content-length") ? std::stoul(response.headers["content-length"]) : 0;
  while (pending_.size() < length) {
    if (!Fill(deadline)) return std::nullopt;
  }
  // Bytes past the body stay in pending_ for the next ReadResponse on a pipelined connection.
  response.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return response;
}

bool RawConnection::WaitForClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // A recv of 0 (orderly close) or an error counts as closed; data received before that is
    // discarded.
    if (n <= 0) return true;
  }
}

}  // namespace wxnotice::tests
