#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "apiserver/dao/connection.h"
#include "apiserver/dao/dsn.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::dao {

class Pool;

// A connection lent by the pool. Move-only; going out of scope gives the
// connection back, unless it is broken (then it is closed).
class PooledConnection {
 public:
  PooledConnection(Pool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  void Return();

  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// How many connections the pool holds and for how long.
struct PoolLimits {
  int64_t active = 0;                // most open connections; <= 0: no limit
  int64_t idle = 2;                  // most idle connections kept; <= 0: none
  std::chrono::seconds lifetime{0};  // life from opening; <= 0: no limit
};

struct PoolStats {
  int64_t open = 0;  // lent plus idle
  int64_t idle = 0;
  int64_t waiting = 0;  // callers blocked on the `active` limit
};

// A thread-safe pool of connections to one server. Connections are opened
// on demand up to `active`; further callers wait without a time limit.
// A returned connection is kept idle up to `idle` (a larger `idle` than a
// positive `active` counts as `active`), closed once older than `lifetime`.
// Connections that the server dropped are discarded when found, so the
// pool serves again by itself once the server is back.
class Pool {
 public:
  // Connects nothing yet: the first Acquire does.
  explicit Pool(Dsn dsn, PoolLimits limits = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that still looks alive, else a new one. `fresh`
  // first closes every idle connection (one was found dropped, so the rest
  // likely are). Fails with the client's or server's error text when a new
  // connection cannot be opened.
  pkg::util::Result<PooledConnection> Acquire(bool fresh = false);

  void SetLimits(PoolLimits limits);
  using WaitObserver = std::function<void(std::chrono::nanoseconds)>;
  // Called with the time each Acquire took to get a connection. Set during
  // start-up, before other threads use the pool.
  void ObserveWaits(WaitObserver observer) { on_wait_ = std::move(observer); }
  PoolStats Stats() const;
  // The zone of date-times on the wire (the "loc" option).
  const cctz::time_zone& Zone() const { return dsn_.loc; }
  // The settings every connection is opened with.
  const Dsn& Source() const { return dsn_; }

  // Runs fn(Connection&) -> Result<T> on a lent connection. When it fails
  // on a dropped connection before anything that changes data reached the
  // server, it runs once more on a new connection.
  template <class Fn>
  auto Run(Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
    auto conn = Acquire();
    if (!conn) return conn.Err();
    (*conn)->StartAttempt();
    auto result = fn(**conn);
    if (result.Ok() || !(*conn)->Broken() || (*conn)->EffectSent()) return result;
    conn = Acquire(/*fresh=*/true);
    if (!conn) return conn.Err();
    (*conn)->StartAttempt();
    return fn(**conn);
  }

 private:
  friend class PooledConnection;
  void Release(std::unique_ptr<Connection> conn);
  bool Expired(const Connection& conn) const;
  int64_t IdleCap() const;
  // Moves the idle connections that must go into `closing`.
  void TrimIdle(std::vector<std::unique_ptr<Connection>>& closing);
  void CloseExpiredEvery(std::stop_token stop);

  const Dsn dsn_;
  mutable std::mutex mu_;
  std::condition_variable changed_;           // a slot or an idle connection came free
  std::condition_variable_any cleaner_wake_;  // only the stop request wakes it early
  PoolLimits limits_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
  int64_t open_ = 0;
  int64_t waiting_ = 0;
  WaitObserver on_wait_;
  std::jthread cleaner_;  // last: stops before the rest goes
};

}  // namespace wxnotice::apiserver::dao
