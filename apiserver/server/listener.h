#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "apiserver/config/config.h"
#include "apiserver/server/engine.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::server {

// Limits and threads of the HTTP server.
struct ServeOptions {
  // For the request line and headers, from the first byte of a request (or
  // from the accept, for the first request of a connection).
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  // For a kept-alive connection to start its next request; also the limit
  // for receiving one body and for the client to take one answer.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // A larger body is answered 413 and not read.
  uint64_t max_body_bytes = 1048576;
  size_t io_threads = 0;     // 0: one per processor
  size_t max_workers = 256;  // threads for handlers on the worker lane
  // Requests on the database lane that hold a thread (running or waiting
  // for a connection). Further ones wait in a queue, holding no thread,
  // while the queue moves: once its oldest request has waited longer than
  // database_wait (the pool's acquire limit; 0: no limit) a new one is
  // answered 503 at once, and so is a queued one that waited that long.
  size_t max_database_requests = 256;
  std::chrono::milliseconds database_wait{0};
  // The most requests queued, whatever their wait: a memory guard far
  // above any honest burst.
  size_t max_database_queued = 4096;
  // The most bytes of bodies that requests for the database hold at once,
  // waiting or served; a request whose body would pass it is answered 503
  // at once (0: no limit).
  size_t max_database_body_bytes = 64 << 20;
};

// The options of the `http` table of the configuration; the database lane
// holds db_active requests plus http.max_pending, and queues others while
// a connection can be expected within acquire_timeout.
ServeOptions OptionsFrom(const config::HttpConfig& http, int64_t db_active = 0,
                         std::chrono::milliseconds acquire_timeout = std::chrono::milliseconds::zero());

// An HTTP/1.x server with keep-alive. Connections wait on asynchronous I/O
// (an idle connection holds no thread); handlers run where their route's
// lane says: quick ones and the engine's own answers (redirects, not
// found) on the I/O threads, those that may block on a worker pool, those
// that use the database on a lane of their own, bounded, so that a slow
// database never holds up the rest.
class Listener {
 public:
  // Listens on address ("host:port", ":port" for every interface, empty for
  // port 80 on every interface) and starts serving engine, which must
  // outlive the listener. Fails with the listener's error, such as
  // "listen tcp 127.0.0.1:80: bind: permission denied".
  static pkg::util::Result<std::unique_ptr<Listener>> Start(const Engine& engine,
                                                            std::string_view address,
                                                            ServeOptions options);
  // Stops serving and waits for every thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port listened on.
  uint16_t Port() const;
  // Blocks until Stop is called from another thread.
  void Wait();
  // Ends serving: open connections are dropped.
  void Stop();

  // Starts a graceful stop: no further connection is accepted, idle
  // kept-alive connections close now, and every answer from now on closes
  // its connection. Returns how many connections were open.
  size_t Drain();
  // Waits until the drained connections have all closed; false when
  // `until` came first.
  bool WaitDrained(std::chrono::steady_clock::time_point until);
  size_t OpenConnections() const;

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wxnotice::apiserver::server
