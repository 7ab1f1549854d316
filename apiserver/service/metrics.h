#pragma once

#include <chrono>

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace wxnotice::apiserver::service {

// What the reminder job reports to Prometheus.
class JobMetrics {
 public:
  explicit JobMetrics(prometheus::Registry& registry);

  // A run that selected its due messages and went through them.
  void RunDone(size_t due, std::chrono::duration<double> took);
  // A firing that found the previous run still under way.
  void RunSkipped();
  // A run that could not select its due messages.
  void RunFailed(std::chrono::duration<double> took);

 private:
  prometheus::Family<prometheus::Counter>& runs_;
  prometheus::Counter& done_;
  prometheus::Counter& skipped_;
  prometheus::Counter& failed_;
  prometheus::Histogram& duration_;
  prometheus::Histogram& due_;
};

}  // namespace wxnotice::apiserver::service
