/*
 * Answers the liveness and readiness probes. The readiness check asks DatabaseProbe for a ping and
 * looks at how long ago the scheduler last fired. DatabaseProbe hands the ping to its own thread,
 * which keeps one connection and shares each result with every asker waiting for it, counted by
 * asked_ and answered_.
 */
#include "apiserver/server/health.h"

#include <algorithm>

#include "pkg/log/log.h"

namespace wxnotice::apiserver::server {

DatabaseProbe::DatabaseProbe(dao::Dsn dsn) : dsn_(std::move(dsn)) {
  // A frozen server must not keep the probe's thread past the next asker.
  auto lower = [](std::optional<std::chrono::seconds>& limit, std::chrono::seconds most) {
    // An unset, zero or negative limit, or one above most, becomes most: a limit of 30 seconds
    // becomes 1.
    if (!limit || limit->count() <= 0 || *limit > most) limit = most;
  };
  lower(dsn_.timeout, std::chrono::seconds(1));
  lower(dsn_.read_timeout, std::chrono::seconds(1));
  lower(dsn_.write_timeout, std::chrono::seconds(1));
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

DatabaseProbe::~DatabaseProbe() {
  thread_.request_stop();
  changed_.notify_all();
}

pkg::util::MaybeError DatabaseProbe::Ping(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A ping already under way answers this asker too.
  if (answered_ == asked_) {
    // With no ping pending, ask for a new one; otherwise join the pending one. For example, with
    // asked_ 4 and answered_ 3, a second asker also waits for ping 4.
    ++asked_;
    changed_.notify_all();
  }
  uint64_t wanted = asked_;
  if (!changed_.wait_for(lock, limit, [&] { return answered_ >= wanted; })) {
    return pkg::util::Error("no answer within " + std::to_string(limit.count()) + "ms");
  }
  return last_;
}

void DatabaseProbe::Serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Sleeps until a ping is asked for. The wait returns false once stop is requested, which ends
  // the thread.
  while (changed_.wait(lock, stop, [&] { return asked_ > answered_; })) {
    uint64_t serving = asked_;
    // The lock is released during the network round trip, so askers can time out and new ones can
    // join meanwhile.
    lock.unlock();
    pkg::util::MaybeError result;
    if (!conn_ || conn_->Broken()) {
      conn_.reset();
      auto opened = dao::Connection::Open(dsn_);
      if (opened) {
        conn_ = std::move(*opened);
      } else {
        result = opened.Err();
      }
    }
    if (conn_) {
      result = conn_->Ping();
      // A failed ping drops the connection, so the next request reopens it.
      if (result) conn_.reset();
    }
    lock.lock();
    answered_ = serving;
    last_ = result;
    changed_.notify_all();
  }
}

Readiness::Report Readiness::Check() {
  Report report;
  std::string database = "ok";
  if (auto err = database_.Ping(kPingLimit)) {
    // The cause may name the server's address: logged, not shown.
    pkg::log::Errorf("readyz: database: %v", *err);
    database = "unavailable";
  }
  auto now = std::chrono::system_clock::now();
  auto last = scheduler_.LastFiring().value_or(scheduler_.Started());
  std::string scheduler = now - last < kSchedulerStall ? "ok" : "stalled";
  bool draining = draining_;
  report.ready = database == "ok" && scheduler == "ok" && !draining;
  report.json = std::string("{\"status\":\"") + (report.ready ? "ready" : "not ready") +
                "\",\"database\":\"" + database + "\",\"scheduler\":\"" + scheduler +
                "\",\"draining\":" + (draining ? "true" : "false") + "}";
  return report;
}

void healthz(Context& c) { c.String(200, "ok"); }

void readyz(Context& c, Readiness& readiness) {
  auto report = readiness.Check();
  c.Data(report.ready ? 200 : 503, kJsonContentType, report.json);
}

}  // namespace wxnotice::apiserver::server
