// Connections of the outbound client, counted where they arrive: a tiny
// loopback server that answers every request with "ok".
#include "pkg/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace wxnotice::pkg::http {
namespace {

// Answers each request of a connection with 200 "ok" and a Content-Length;
// with close_after_answer it closes the connection after the answer
// without saying so, as a peer whose keep-alive time ran out does.
class CountingServer {
 public:
  // The address is zeroed, so port 0 lets the kernel pick a free port, which getsockname then
  // reads back.
  explicit CountingServer(bool close_after_answer) : close_after_answer_(close_after_answer) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Records the failure but goes on, so the test reports it rather than crashing here.
      ADD_FAILURE() << "cannot listen on a loopback port";
    }
    port_ = ntohs(address.sin_port);
    // Started last, once port_ is set, since the thread uses this object.
    acceptor_ = std::thread([this] { AcceptAll(); });
  }
  // Order matters: connections_ is read only after the acceptor has ended; each connection is shut
  // down so its Serve thread leaves read(); descriptors are closed only after those threads are
  // joined.
  ~CountingServer() {
    shutdown(listener_, SHUT_RDWR);  // ends accept()
    acceptor_.join();
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    for (auto& t : servers_) t.join();
    for (int fd : connections_) close(fd);
    close(listener_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Atomic counters, read by the test thread while server threads update them.
  int Accepted() const { return accepted_; }
  int Answered() const { return answered_; }

 private:
  // Each accepted connection is counted and served on its own thread until accept fails.
  void AcceptAll() {
    while (true) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      connections_.push_back(fd);
      servers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Buffers bytes until a blank line ends the headers, reads on until the whole body is there,
  // then drops just that request so bytes of a following one stay. Example: headers end at 100 and
  // Content-Length is 3, so 100 + 4 + 3 = 107 bytes are needed and erased.
  void Serve(int fd) {
    std::string in;
    char chunk[4096];
    while (true) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        in.append(chunk, static_cast<size_t>(n));
        continue;
      }
      size_t body = 0;
      // The header counts only if it starts before the end of the headers; the match is exact,
      // case and space included.
      if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < end) {
        // 16 is the length of "Content-Length: "; stoul stops at the first non-digit, the line's
        // CR.
        body = std::stoul(in.substr(at + 16));
      }
      while (in.size() < end + 4 + body) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        in.append(chunk, static_cast<size_t>(n));
      }
      in.erase(0, end + 4 + body);
      static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ++answered_;  // before the client can see the answer
      if (write(fd, kAnswer.data(), kAnswer.size()) != static_cast<ssize_t>(kAnswer.size())) return;
      // Closes with no Connection: close header, so the client learns of it only on its next
      // request.
      if (close_after_answer_) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  const bool close_after_answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> answered_{0};
  std::thread acceptor_;
  std::vector<int> connections_;  // touched by the acceptor only, until it ends
  std::vector<std::thread> servers_;
};

// Leaves method and headers at Request's defaults.
Request Get(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}

Request Post(const std::string& url, std::string body) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: text/plain"};
  request.body = std::move(body);
  return request;
}

// Three requests made one after another on one thread must all travel over a single accepted
// connection.
TEST(ClientConnections, RequestsOfOneThreadShareAKeptAliveConnection) {
  CountingServer server(/*close_after_answer=*/false);
  for (const auto& request :
       {Get(server.Url("/a")), Post(server.Url("/b"), "one"), Get(server.Url("/c?x=1"))}) {
    // Do returns a result object: Ok and Err for failure, -> for the response.
    auto response = Do(request);
    ASSERT_TRUE(response.Ok()) << response.Err().Text();
    EXPECT_EQ(response->status_code, 200);
    EXPECT_EQ(response->body, "ok");
  }
  EXPECT_EQ(server.Answered(), 3);
  EXPECT_EQ(server.Accepted(), 1);

  // Another thread has a handle, and connections, of its own.
  std::thread([&] { EXPECT_TRUE(Do(Get(server.Url("/d"))).Ok()); }).join();
  EXPECT_EQ(server.Accepted(), 2);
}

// Each answer is followed by a silent close, so each request needs a fresh connection; three
// answers also show that no request was served twice.
TEST(ClientConnections, APeerThatClosedAKeptConnectionCostsANewOneNotAnError) {
  CountingServer server(/*close_after_answer=*/true);
  for (int i = 0; i < 3; ++i) {
    auto response = Do(Post(server.Url("/send"), "n" + std::to_string(i)));
    ASSERT_TRUE(response.Ok()) << response.Err().Text();
    EXPECT_EQ(response->body, "ok");
  }
  EXPECT_EQ(server.Answered(), 3);
  EXPECT_EQ(server.Accepted(), 3);
}

}  // namespace
}  // namespace wxnotice::pkg::http
