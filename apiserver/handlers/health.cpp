/*
 * Serves liveness and readiness. A DatabaseProbe owns a background thread and a private connection
 * that pings the database on demand, and Readiness combines the probe's answer with the
 * scheduler's last firing and a draining flag into a JSON report. Askers and the thread meet
 * through mu_ and changed_: Probe raises asked_, and the thread runs Ask for that number and
 * publishes the result in last_ and answered_. Each asker waits, up to its limit, for answered_ to
 * reach its own number.
 */
#include "apiserver/handlers/health.h"

#include <algorithm>

#include "pkg/log/log.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::handlers {

DatabaseProbe::DatabaseProbe(dao::Dsn dsn, CurrentAddress current)
    : dsn_(std::move(dsn)), current_(std::move(current)) {
  // A frozen server must not keep the probe's thread past the next asker.
  auto lower = [](std::optional<std::chrono::seconds>& limit, std::chrono::seconds most) {
    // A limit that is unset, zero, negative or above a second becomes one second. For example, 5s
    // or 0s both become 1s.
    if (!limit || limit->count() <= 0 || *limit > most) limit = most;
  };
  lower(dsn_.timeout, std::chrono::seconds(1));
  lower(dsn_.read_timeout, std::chrono::seconds(1));
  lower(dsn_.write_timeout, std::chrono::seconds(1));
  // The thread starts last in the body, so Serve only ever sees the lowered dsn_.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

DatabaseProbe::~DatabaseProbe() {
  thread_.request_stop();
  // This wakes Serve out of its wait; the jthread member's destructor then joins the thread.
  changed_.notify_all();
}

DatabaseProbe::Answer DatabaseProbe::Probe(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A probe already under way answers this asker too.
  if (answered_ == asked_) {
    ++asked_;
    changed_.notify_all();
  }
  uint64_t wanted = asked_;
  // On time-out the probe keeps running, and its answer lands in last_ for a later asker.
  if (!changed_.wait_for(lock, limit, [&] { return answered_ >= wanted; })) {
    return Answer{pkg::util::Error("no answer within " + std::to_string(limit.count()) + "ms"), {}};
  }
  return last_;
}

DatabaseProbe::Answer DatabaseProbe::Ask() {
  if (current_) {
    std::string address = current_();
    // A changed address drops the old connection, so the next ping goes to the node the pool now
    // uses.
    if (address != dsn_.addr) {
      dsn_.addr = std::move(address);
      conn_.reset();
    }
  }
  if (!conn_ || conn_->Broken()) {
    conn_.reset();
    auto opened = dao::Connection::Open(dsn_);
    if (!opened) return Answer{opened.Err(), {}};
    conn_ = std::move(*opened);
  }
  Answer answer;
  answer.err = conn_->Ping();
  if (!answer.err) {
    auto node = dao::ReadNodeState(*conn_);
    if (node) {
      answer.node = std::move(*node);
    } else {
      answer.err = node.Err();
    }
  }
  // Any failure drops the connection, so the next Ask opens a fresh one.
  if (answer.err) conn_.reset();
  return answer;
}

void DatabaseProbe::Serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (changed_.wait(lock, stop, [&] { return asked_ > answered_; })) {
    uint64_t serving = asked_;
    lock.unlock();
    Answer answer = Ask();
    lock.lock();
    // answered_ takes the number read before Ask, not the current asked_. Askers that arrived
    // during Ask stay pending and get another probe.
    answered_ = serving;
    last_ = std::move(answer);
    changed_.notify_all();
  }
}

Readiness::Report Readiness::Check() {
  Report report;
  std::string database = "ok";
  auto probe = database_.Probe(kPingLimit);
  if (probe.err) {
    // The cause may name the server's address: logged, not shown.
    pkg::log::Errorf("readyz: database: %v", *probe.err);
    database = "unavailable";
  }
  // A Galera node answers pings while it refuses statements or catches up.
  std::string cluster;
  if (!probe.err && probe.node.galera) {
    cluster = ",\"cluster\":{\"ready\":";
    cluster += probe.node.wsrep_ready ? "true" : "false";
    cluster += ",\"state\":";
    pkg::util::AppendJsonString(cluster, probe.node.state_comment);
    cluster += ",\"status\":";
    pkg::util::AppendJsonString(cluster, probe.node.cluster_status);
    cluster += '}';
  }
  auto now = std::chrono::system_clock::now();
  // Before the first firing, the scheduler's start time is the reference, so a freshly started
  // instance has 90 seconds of grace.
  auto last = scheduler_.LastFiring().value_or(scheduler_.Started());
  std::string scheduler = now - last < kSchedulerStall ? "ok" : "stalled";
  bool draining = draining_;
  report.ready = database == "ok" && probe.node.Ready() && scheduler == "ok" && !draining;
  report.json = std::string("{\"status\":\"") + (report.ready ? "ready" : "not ready") +
                "\",\"database\":\"" + database + "\"" + cluster + ",\"scheduler\":\"" + scheduler +
                "\",\"draining\":" + (draining ? "true" : "false") + "}";
  return report;
}

void healthz(Context& c) { c.String(200, "ok"); }

void readyz(Context& c, Readiness& readiness) {
  auto report = readiness.Check();
  c.Data(report.ready ? 200 : 503, kJsonContentType, report.json);
}

}  // namespace wxnotice::apiserver::handlers
