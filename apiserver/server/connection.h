#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "apiserver/server/body_budget.h"
#include "apiserver/server/engine.h"
#include "apiserver/server/listener.h"
#include "apiserver/server/deferred.h"
#include "apiserver/server/worker_pool.h"

namespace wxnotice::apiserver::server {

// A connection as a drain sees it.
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Called once the drain starts: closes the connection when it is waiting
  // for a request; otherwise its answer in the making closes it.
  virtual void StartDrain() = 0;
};

// The open connections of a listener, so that a drain can reach them.
class ConnectionSet {
 public:
  // False (and nothing added) once the drain has started.
  bool Add(const std::shared_ptr<Drainable>& connection);
  void Remove(const Drainable* connection);
  // From now on every answer closes its connection; idle ones close now.
  // Returns how many connections were open.
  size_t StartDrain();
  bool Draining() const;
  size_t Open() const;
  // Waits until no connection is open; false when `until` came first.
  bool WaitEmpty(std::chrono::steady_clock::time_point until);

 private:
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_map<const Drainable*, std::weak_ptr<Drainable>> open_;
  std::atomic<bool> draining_{false};  // read by every answer, without the lock
};

// The pools that run handlers off the I/O threads (see Lane).
struct Lanes {
  WorkerPool& workers;   // handlers that may block, but not on the database
  WorkerPool& database;  // handlers that use the database; a full lane refuses
  DeferredAnswers& deferred;  // answers of handlers that returned before them
  BodyBudget& database_bodies;  // the bodies the database lane's requests hold
};

// Serves the requests of one accepted connection, one after another, until
// the peer leaves, a time limit passes, an answer closes it or a drain
// finds it idle. A request the database lane cannot take is answered 503
// at once; a request whose client has closed its side before a worker
// takes it up is dropped unserved. The socket's executor must be a strand
// of its own; engine, options, lanes and connections must outlive every
// connection.
void ServeConnection(boost::asio::ip::tcp::socket socket, const Engine& engine,
                     const ServeOptions& options, Lanes lanes, ConnectionSet& connections);

}  // namespace wxnotice::apiserver::server
