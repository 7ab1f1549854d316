#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "apiserver/dao/connection.h"
#include "apiserver/dao/dsn.h"
#include "apiserver/dao/node_state.h"
#include "apiserver/handlers/frame.h"
#include "pkg/util/error.h"
#include "pkg/util/scheduler.h"

namespace wxnotice::apiserver::handlers {

// Pings the database on a connection of its own, so that a busy pool or a
// frozen server never holds up the asker for longer than its limit, and
// reads the node's part in a Galera cluster. One probe is in flight at a
// time; askers meanwhile wait for that one.
class DatabaseProbe {
 public:
  // Where the pool's new connections go now ([db] addresses).
  using CurrentAddress = std::function<std::string()>;
  // dsn's time-outs are lowered to a second or two. With `current`, the
  // probe follows the pool from node to node; without, it asks dsn's
  // address.
  explicit DatabaseProbe(dao::Dsn dsn, CurrentAddress current = nullptr);
  ~DatabaseProbe();
  DatabaseProbe(const DatabaseProbe&) = delete;
  DatabaseProbe& operator=(const DatabaseProbe&) = delete;

  struct Answer {
    pkg::util::MaybeError err;  // none when the server answered within the limit
    dao::NodeState node;        // what it said of its cluster, when it answered
  };
  Answer Probe(std::chrono::milliseconds limit);

 private:
  void Serve(std::stop_token stop);
  Answer Ask();

  dao::Dsn dsn_;
  const CurrentAddress current_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  uint64_t asked_ = 0;     // probes asked for
  uint64_t answered_ = 0;  // probes done
  Answer last_;
  std::unique_ptr<dao::Connection> conn_;  // the probe thread's alone
  std::jthread thread_;                    // last: started when the rest is ready
};

// Whether the instance should get traffic: the database answers (and, on
// a Galera node, is Synced in the primary component), the scheduler
// fires, and no drain has started.
class Readiness {
 public:
  // The scheduler counts as stalled once its last firing (or its start,
  // before the first) lies this far back.
  static constexpr std::chrono::seconds kSchedulerStall{90};
  static constexpr std::chrono::seconds kPingLimit{1};

  Readiness(DatabaseProbe& database, const pkg::util::PeriodicScheduler& scheduler)
      : database_(database), scheduler_(scheduler) {}

  void SetDraining() { draining_ = true; }

  struct Report {
    bool ready = false;
    // {"status":…,"database":…,"scheduler":…,"draining":…}, on a Galera
    // node with "cluster":{"ready":…,"state":…,"status":…} after "database".
    std::string json;
  };
  Report Check();

 private:
  DatabaseProbe& database_;
  const pkg::util::PeriodicScheduler& scheduler_;
  std::atomic<bool> draining_{false};
};

// GET /healthz: 200 "ok" while the process serves.
void healthz(Context& c);
// GET /readyz: 200 and the report when ready, else 503 and the report.
void readyz(Context& c, Readiness& readiness);

}  // namespace wxnotice::apiserver::handlers
