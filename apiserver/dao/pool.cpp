/*
 * Keeps a pool of database connections: a list of idle ones and a count of open ones (idle, in use
 * and still being opened), both under one mutex, with a condition variable that wakes waiting
 * callers when either changes. Acquire reuses an idle connection or starts a thread that opens
 * one, and waits until one is there or the acquire limit passes; PooledConnection gives its
 * connection back through Release when it is destroyed or assigned over. With several addresses a
 * watcher thread checks the nodes every second and closes idle connections to nodes no longer
 * current; with a lifetime limit a cleaner thread closes expired idle ones. Connections to close
 * are moved into vectors declared before the lock, so they close after it is released.
 */
#include "apiserver/dao/pool.h"

#include <algorithm>

#include "pkg/log/log.h"

namespace wxnotice::apiserver::dao {

using pkg::util::Result;

// The connection held before is returned to the pool first, so assigning over a live handle does
// not lose it.
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { Return(); }

// A handle that holds no connection returns nothing.
void PooledConnection::Return() {
  if (conn_) pool_->Release(std::move(conn_));
}

namespace {

// The first address replaces the DSN's own; with no addresses the DSN's address is kept.
Dsn WithAddress(Dsn dsn, const std::vector<std::string>& addresses) {
  if (!addresses.empty()) dsn.addr = addresses.front();
  return dsn;
}

}  // namespace

// Node checking and the watcher thread exist only with two or more addresses; one address or none
// is a plain single server.
Pool::Pool(Dsn dsn, PoolLimits limits, std::vector<std::string> addresses)
    : dsn_(WithAddress(std::move(dsn), addresses)),
      nodes_(addresses.size() > 1 ? std::make_unique<ClusterNodes>(dsn_, std::move(addresses))
                                  : nullptr) {
  SetLimits(limits);
  if (!nodes_) return;
  CheckNodes();  // the first connection goes to a ready node
  watcher_ = std::jthread([this](std::stop_token stop) { WatchNodes(stop); });
}

std::string Pool::CurrentAddress() const { return nodes_ ? nodes_->Current() : dsn_.addr; }

// A connection is stale when past its lifetime or, in a cluster, opened to a node other than the
// current one.
bool Pool::Stale(const Connection& conn, const std::string& current) const {
  return Expired(conn) || (nodes_ && conn.Address() != current);
}

void Pool::CheckNodes() {
  // When the current node moves, idle connections to any other node are closed and taken off the
  // open count, and every waiter is woken to open one to the new node.
  auto verdict = nodes_->Check();
  std::string trouble;
  if (verdict.moved) {
    pkg::log::Warnf("database: node %s is not ready (%s): new connections go to %s", verdict.from,
                    verdict.why, verdict.to);
    std::vector<std::unique_ptr<Connection>> closing;  // closed after the unlock
    std::lock_guard lock(mu_);
    std::vector<std::unique_ptr<Connection>> kept;
    for (auto& conn : idle_) {
      (conn->Address() == verdict.to ? kept : closing).push_back(std::move(conn));
    }
    idle_ = std::move(kept);
    open_ -= static_cast<int64_t>(closing.size());
    if (!closing.empty()) changed_.notify_all();
  } else if (!verdict.current_ready) {
    trouble = verdict.why;
    // Logged once for each new trouble, not every second.
    if (trouble != node_trouble_) {
      pkg::log::Errorf("database: no node of [db] addresses is ready; node %s: %s",
                       nodes_->Current(), trouble);
    }
  }
  // A move or a ready node clears the remembered trouble, so the same trouble coming back later is
  // logged again.
  node_trouble_ = trouble;
}

void Pool::WatchNodes(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // The predicate is always false, so this sleeps a full second unless a stop is requested;
      // the lock is let go before CheckNodes, which takes it again.
      watcher_wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
    if (!stop.stop_requested()) CheckNodes();
  }
}

// The node and lifetime threads stop first so neither touches the pool while it is torn down.
Pool::~Pool() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
  // Openings under way use the pool until they end; a connection they made
  // is closed with idle_.
  std::vector<std::jthread> openers;
  {
    std::lock_guard lock(mu_);
    // Opener threads are moved out under the lock but joined outside it, because Open takes the
    // same lock to finish and joining while holding it would wait for ever.
    for (auto& [id, thread] : openers_) openers.push_back(std::move(thread));
    openers_.clear();
  }
  openers.clear();  // joins each
}

pkg::util::Error AbandonedError() {
  return pkg::util::Error("the requester left before the statement was sent",
                          pkg::util::ErrorCode::kAbandoned);
}

pkg::util::Error Pool::AcquireTimedOut() const { return WaitedPast(limits_.acquire_timeout); }

// 2000 ms reads "2s"; 1500 ms reads "1500ms".
pkg::util::Error Pool::WaitedPast(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  std::string text = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return pkg::util::Error("database pool: no connection within " + text,
                          pkg::util::ErrorCode::kUnavailable);
}

std::chrono::milliseconds Pool::AcquireLimit() const {
  std::lock_guard lock(mu_);
  return limits_.acquire_timeout;
}

// Called with the lock held; finished opener threads move into the caller's vector to be joined
// after unlocking. Open records its own id only under the same lock, so it cannot report itself
// finished before its thread is in openers_.
std::shared_ptr<Pool::Opening> Pool::StartOpening(std::vector<std::jthread>& finished) {
  TakeFinishedOpeners(finished);
  auto opening = std::make_shared<Opening>();
  std::jthread thread([this, opening] { Open(opening); });
  auto id = thread.get_id();
  openers_.emplace(id, std::move(thread));
  return opening;
}

void Pool::TakeFinishedOpeners(std::vector<std::jthread>& finished) {
  for (auto id : finished_openers_) {
    auto it = openers_.find(id);
    if (it == openers_.end()) continue;
    finished.push_back(std::move(it->second));
    openers_.erase(it);
  }
  finished_openers_.clear();
}

// The address is read when the opening starts, so a node change after that is caught later by
// Stale. A failure gives back its place in the open count and hands the error to the caller; a
// connection nobody waits for any more goes idle while there is room and is closed otherwise.
// Every waiter is woken, since any of them may use the result.
void Pool::Open(const std::shared_ptr<Opening>& opening) {
  Dsn dsn = dsn_;
  dsn.addr = CurrentAddress();
  auto conn = Connection::Open(dsn);
  std::unique_ptr<Connection> closing;  // closed after the unlock
  std::lock_guard lock(mu_);
  opening->done = true;
  if (!conn) {
    --open_;
    opening->error = conn.Err();
  } else if (!opening->abandoned) {
    opening->conn = std::move(*conn);
  } else if (static_cast<int64_t>(idle_.size()) < IdleCap()) {
    idle_.push_back(std::move(*conn));  // for the next caller
  } else {
    closing = std::move(*conn);
    --open_;
  }
  finished_openers_.push_back(std::this_thread::get_id());
  changed_.notify_all();
}

// A zero lifetime means connections never expire.
bool Pool::Expired(const Connection& conn) const {
  return limits_.lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - conn.OpenedAt() >= limits_.lifetime;
}

// The idle list never holds more than the active limit: idle 10 with active 4 gives 4; idle 0
// keeps nothing idle.
int64_t Pool::IdleCap() const {
  if (limits_.idle <= 0) return 0;
  if (limits_.active > 0) return std::min(limits_.idle, limits_.active);
  return limits_.idle;
}

// Callers take closing.size() off the open count, so closing must be empty on entry.
void Pool::TrimIdle(std::vector<std::unique_ptr<Connection>>& closing) {
  std::vector<std::unique_ptr<Connection>> kept;
  for (auto& conn : idle_) (Expired(*conn) ? closing : kept).push_back(std::move(conn));
  // Oldest returned first, so those are the ones an over-full list drops.
  auto cap = static_cast<size_t>(IdleCap());
  if (kept.size() > cap) {
    auto extra = static_cast<std::ptrdiff_t>(kept.size() - cap);
    std::move(kept.begin(), kept.begin() + extra, std::back_inserter(closing));
    kept.erase(kept.begin(), kept.begin() + extra);
  }
  idle_ = std::move(kept);
}

// With fresh, every idle connection is closed first, so the caller gets a newly opened one.
Result<PooledConnection> Pool::Acquire(bool fresh) {
  // Reports the time waited once the lock is released.
  struct WaitReport {
    const WaitObserver& observer;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~WaitReport() {
      if (observer) observer(std::chrono::steady_clock::now() - start);
    }
  } report{on_wait_};
  // Declared before the lock, so that connections close and ended opening
  // threads are joined after unlocking.
  std::vector<std::jthread> ended_openers;
  std::vector<std::unique_ptr<Connection>> closing;
  std::unique_lock lock(mu_);
  // A zero acquire timeout waits without bound.
  const bool bounded = limits_.acquire_timeout.count() > 0;
  const auto deadline = report.start + limits_.acquire_timeout;
  // Each drop frees a place in the open count and wakes one waiter, which may then open a
  // connection of its own.
  auto drop = [&](std::unique_ptr<Connection> conn) {
    closing.push_back(std::move(conn));
    --open_;
    changed_.notify_one();
  };
  if (fresh) {
    for (auto& conn : idle_) drop(std::move(conn));
    idle_.clear();
  }
  std::shared_ptr<Opening> mine;  // the connection being opened for this caller
  const std::string current = CurrentAddress();
  while (true) {
    if (mine && mine->done) {
      if (mine->conn) return PooledConnection(this, std::move(mine->conn));
      return *mine->error;
    }
    // The most recently returned idle connection is taken first, which leaves the oldest to age
    // out in TrimIdle.
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      // A peek at the socket finds what the server closed while it lay idle.
      if (Stale(*conn, current) || !conn->LooksAlive()) {
        drop(std::move(conn));
        continue;
      }
      if (mine) mine->abandoned = true;  // its connection will serve someone else
      return PooledConnection(this, std::move(conn));
    }
    // The open count is raised before the opening starts, so concurrent callers cannot open more
    // than active between them; a zero active has no limit. Each caller starts at most one
    // opening.
    if (!mine && (limits_.active <= 0 || open_ < limits_.active)) {
      ++open_;
      mine = StartOpening(ended_openers);
      continue;
    }
    ++waiting_;
    bool timed_out = false;
    if (bounded) {
      timed_out = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
    } else {
      changed_.wait(lock);
    }
    --waiting_;
    // A timeout fails only when nothing usable came meanwhile; otherwise the loop runs again and
    // takes the finished opening or an idle connection.
    if (timed_out && !(mine && mine->done) && idle_.empty()) {
      if (mine) mine->abandoned = true;
      return AcquireTimedOut();
    }
  }
}

// A broken or stale connection, or one beyond the idle cap, is closed and frees its place; either
// way one waiter is woken to take it or open another.
void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> closing;
  std::lock_guard lock(mu_);
  if (conn->Broken() || Stale(*conn, CurrentAddress()) ||
      static_cast<int64_t>(idle_.size()) >= IdleCap()) {
    closing = std::move(conn);
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  changed_.notify_one();
}

// New limits apply at once: idle connections past the new cap or lifetime close now. The cleaner
// thread is started once, the first time a lifetime is set, and runs until the pool is destroyed.
void Pool::SetLimits(PoolLimits limits) {
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard lock(mu_);
  limits_ = limits;
  TrimIdle(closing);
  open_ -= static_cast<int64_t>(closing.size());
  changed_.notify_all();  // a higher `active` lets waiters open
  if (limits_.lifetime.count() > 0 && !cleaner_.joinable()) {
    cleaner_ = std::jthread([this](std::stop_token stop) { CloseExpiredEvery(stop); });
  }
}

void Pool::CloseExpiredEvery(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::unique_ptr<Connection>> closing;
    std::unique_lock lock(mu_);
    // Checks every half lifetime, at least each second: a 600 s lifetime checks every 300 s, so an
    // idle connection stays open at most about half a lifetime past its expiry.
    auto interval = std::max<std::chrono::seconds>(std::chrono::seconds(1), limits_.lifetime / 2);
    cleaner_wake_.wait_for(lock, stop, interval, [] { return false; });
    TrimIdle(closing);
    open_ -= static_cast<int64_t>(closing.size());
    if (!closing.empty()) changed_.notify_all();
    lock.unlock();
  }
}

// A snapshot under the lock: open connections, idle ones, and callers waiting in Acquire.
PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, static_cast<int64_t>(idle_.size()), waiting_};
}

}  // namespace wxnotice::apiserver::dao
