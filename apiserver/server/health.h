#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "apiserver/dao/connection.h"
#include "apiserver/dao/dsn.h"
#include "apiserver/server/context.h"
#include "pkg/util/error.h"
#include "pkg/util/scheduler.h"

namespace wxnotice::apiserver::server {

// Pings the database on a connection of its own, so that a busy pool or a
// frozen server never holds up the asker for longer than its limit. One
// ping is in flight at a time; askers meanwhile wait for that one.
class DatabaseProbe {
 public:
  // dsn's time-outs are lowered to a second or two.
  explicit DatabaseProbe(dao::Dsn dsn);
  ~DatabaseProbe();
  DatabaseProbe(const DatabaseProbe&) = delete;
  DatabaseProbe& operator=(const DatabaseProbe&) = delete;

  // No error when the server answered a ping within limit.
  pkg::util::MaybeError Ping(std::chrono::milliseconds limit);

 private:
  void Serve(std::stop_token stop);

  dao::Dsn dsn_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  uint64_t asked_ = 0;     // pings asked for
  uint64_t answered_ = 0;  // pings done
  pkg::util::MaybeError last_;
  std::unique_ptr<dao::Connection> conn_;  // the probe thread's alone
  std::jthread thread_;                    // last: started when the rest is ready
};

// Whether the instance should get traffic: the database answers, the
// scheduler fires, and no drain has started.
class Readiness {
 public:
  // The scheduler counts as stalled once its last firing (or its start,
  // before the first) lies this far back.
  static constexpr std::chrono::seconds kSchedulerStall{90};
  static constexpr std::chrono::seconds kPingLimit{1};

  Readiness(DatabaseProbe& database, const pkg::util::MinuteScheduler& scheduler)
      : database_(database), scheduler_(scheduler) {}

  void SetDraining() { draining_ = true; }

  struct Report {
    bool ready = false;
    std::string json;  // {"status":…,"database":…,"scheduler":…,"draining":…}
  };
  Report Check();

 private:
  DatabaseProbe& database_;
  const pkg::util::MinuteScheduler& scheduler_;
  std::atomic<bool> draining_{false};
};

// GET /healthz: 200 "ok" while the process serves.
void healthz(Context& c);
// GET /readyz: 200 and the report when ready, else 503 and the report.
void readyz(Context& c, Readiness& readiness);

}  // namespace wxnotice::apiserver::server
