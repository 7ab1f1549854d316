#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace wxnotice::apiserver::service {

// What the reminder job, and the storing of posted messages, report to
// Prometheus.
class JobMetrics {
 public:
  explicit JobMetrics(prometheus::Registry& registry);

  // A run that selected its due messages and went through them.
  void RunDone(size_t due, std::chrono::duration<double> took);
  // A firing that found the previous run still under way.
  void RunSkipped();
  // A run that could not select its due messages.
  void RunFailed(std::chrono::duration<double> took);

  // One template send: its class and the platform's errcode ("" when the
  // platform gave none).
  void Send(std::string_view send_class, std::string_view errcode);
  // A send starts (+1) or ends (-1).
  void InFlight(int change);
  // Claims taken by a run, lapsed ones found at its start, and released.
  void Claims(int64_t taken, int64_t lapsed, int64_t released);
  // A statement of a run that lost to another session (instance) and was
  // tried again.
  void Conflict();
  // Whether sends pause for the platform's quota.
  void QuotaPause(bool paused);

  // One insert statement of posted messages, of `rows` rows.
  void PostBatch(size_t rows);

 private:
  prometheus::Family<prometheus::Counter>& runs_;
  prometheus::Counter& done_;
  prometheus::Counter& skipped_;
  prometheus::Counter& failed_;
  prometheus::Histogram& duration_;
  prometheus::Histogram& due_;
  prometheus::Family<prometheus::Counter>& sends_;
  prometheus::Gauge& in_flight_;
  prometheus::Family<prometheus::Counter>& claims_;
  prometheus::Counter& conflicts_;
  prometheus::Gauge& quota_pause_;
  prometheus::Histogram& batch_rows_;
};

// The gauge of KeyCleanup: Unix time of its last pass that left no expired
// Idempotency-Key.
prometheus::Gauge& KeyCleanupCaughtUp(prometheus::Registry& registry);

}  // namespace wxnotice::apiserver::service
