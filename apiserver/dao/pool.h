#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "apiserver/dao/cluster_nodes.h"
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
  // How long Acquire may wait for a connection, the opening of a new one
  // included; <= 0: no limit.
  std::chrono::milliseconds acquire_timeout{0};
};

struct PoolStats {
  int64_t open = 0;  // lent plus idle plus being opened
  int64_t idle = 0;
  int64_t waiting = 0;  // callers waiting for a connection
};

// Asked once a connection is in hand, before anything is sent on it: false
// when the work is no longer wanted (its requester has gone).
using StillWanted = std::function<bool()>;

// The error of work that was not sent because nobody wanted it any more
// (of the code "abandoned").
pkg::util::Error AbandonedError();

// A thread-safe pool of connections to one server, or to the nodes of one
// cluster (see ClusterNodes): then a watcher checks the node in use every
// second and, once it is not ready, new connections go to another, and
// connections to the node left are closed as they are returned or found
// idle. Connections are opened
// on demand up to `active`, each by a thread of its own, so that a caller
// waits at most `acquire_timeout` however long the server takes to answer
// (the opening goes on within the connect limit, and a connection it makes
// is kept for the next caller). A returned connection is kept idle up to
// `idle` (a larger `idle` than a positive `active` counts as `active`),
// closed once older than `lifetime`. Connections that the server dropped,
// or that timed out, are discarded when found, so the pool serves again by
// itself once the server is back.
class Pool {
 public:
  // Connects nothing yet: the first Acquire does. With two or more
  // addresses ("host:port", replacing dsn's), the node to use is judged
  // first and then every second; one address replaces dsn's alone.
  explicit Pool(Dsn dsn, PoolLimits limits = {}, std::vector<std::string> addresses = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that still looks alive, else a new one. `fresh`
  // first closes every idle connection (one was found dropped, so the rest
  // likely are). Fails with the client's or server's error text when a new
  // connection cannot be opened, and with "database pool: no connection
  // within 5s" when the acquire limit passes first; both of the code
  // "unavailable".
  pkg::util::Result<PooledConnection> Acquire(bool fresh = false);

  void SetLimits(PoolLimits limits);
  using WaitObserver = std::function<void(std::chrono::nanoseconds)>;
  // Called with the time each Acquire took to get a connection. Set during
  // start-up, before other threads use the pool.
  void ObserveWaits(WaitObserver observer) { on_wait_ = std::move(observer); }
  PoolStats Stats() const;
  // How long a caller may wait for a connection (0: no limit), and the
  // error of a caller that waited longer (of the code "unavailable").
  std::chrono::milliseconds AcquireLimit() const;
  static pkg::util::Error WaitedPast(std::chrono::milliseconds limit);
  // The zone of date-times on the wire (the "loc" option).
  const cctz::time_zone& Zone() const { return dsn_.loc; }
  // The settings every connection is opened with, but for the address.
  const Dsn& Source() const { return dsn_; }
  // The address new connections go to now.
  std::string CurrentAddress() const;

  // Runs fn(Connection&) -> Result<T> on a lent connection. When it fails
  // on a dropped connection before anything that changes data reached the
  // server, it runs once more on a new connection; a time-out is not tried
  // again (the server is not answering). `wanted`, when given, is asked
  // before each run: when it says no, fn does not run and the error is of
  // the code "abandoned".
  template <class Fn>
  auto Run(Fn&& fn, const StillWanted& wanted = nullptr) -> std::invoke_result_t<Fn&, Connection&> {
    auto conn = Acquire();
    if (!conn) return conn.Err();
    if (wanted && !wanted()) return AbandonedError();
    (*conn)->StartAttempt();
    auto result = fn(**conn);
    if (result.Ok() || !(*conn)->Broken() || (*conn)->EffectSent() || (*conn)->TimedOut()) {
      return result;
    }
    conn = Acquire(/*fresh=*/true);
    if (!conn) return conn.Err();
    if (wanted && !wanted()) return AbandonedError();
    (*conn)->StartAttempt();
    return fn(**conn);
  }

 private:
  friend class PooledConnection;
  // A connection being opened for one caller.
  struct Opening {
    bool done = false;       // the rest is set once this is
    bool abandoned = false;  // the caller stopped waiting: a connection made goes idle
    std::unique_ptr<Connection> conn;
    std::optional<pkg::util::Error> error;
  };

  // Starts opening a connection on a thread of its own; its slot in
  // `open_` is already counted. Under mu_; the threads of finished openings
  // go to `finished`, to be joined once mu_ is released.
  std::shared_ptr<Opening> StartOpening(std::vector<std::jthread>& finished);
  // Under mu_: moves the threads whose opening has ended into `finished`.
  void TakeFinishedOpeners(std::vector<std::jthread>& finished);
  void Open(const std::shared_ptr<Opening>& opening);
  pkg::util::Error AcquireTimedOut() const;
  void Release(std::unique_ptr<Connection> conn);
  bool Expired(const Connection& conn) const;
  int64_t IdleCap() const;
  // Moves the idle connections that must go into `closing`.
  void TrimIdle(std::vector<std::unique_ptr<Connection>>& closing);
  void CloseExpiredEvery(std::stop_token stop);
  // Whether conn must be closed rather than lent or kept. Under mu_.
  bool Stale(const Connection& conn, const std::string& current) const;
  // Judges the node in use, moves to another when it is not ready, and
  // logs each move and each new trouble once.
  void CheckNodes();
  // CheckNodes every second.
  void WatchNodes(std::stop_token stop);

  const Dsn dsn_;
  const std::unique_ptr<ClusterNodes> nodes_;  // none for a single server
  mutable std::mutex mu_;
  std::condition_variable changed_;           // a slot or an idle connection came free
  std::condition_variable_any cleaner_wake_;  // only the stop request wakes it early
  PoolLimits limits_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
  int64_t open_ = 0;
  int64_t waiting_ = 0;
  // Opening threads by id. Each is joined (by the next opening or the
  // destructor) after it reports its end in finished_openers_, so that no
  // thread outlives the pool.
  std::map<std::thread::id, std::jthread> openers_;
  std::vector<std::thread::id> finished_openers_;
  WaitObserver on_wait_;
  std::string node_trouble_;  // the last trouble CheckNodes logged
  std::condition_variable_any watcher_wake_;  // only the stop request wakes it early
  std::jthread cleaner_;  // last two: stop before the rest goes
  std::jthread watcher_;
};

}  // namespace wxnotice::apiserver::dao
