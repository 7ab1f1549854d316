#pragma once

#include <chrono>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace wxnotice::middleware::notice {

// What the platform client reports to Prometheus. Label values are the
// API paths and a few result words, never a user's or the account's data.
class PlatformMetrics {
 public:
  explicit PlatformMetrics(prometheus::Registry& registry);

  // One request to endpoint (an API path) and how it ended: "ok",
  // "token_rejected", "busy", "failed" (another errcode, or an answer that
  // does not decode), "status" (not 200) or "transport" (no answer).
  void Request(std::string_view endpoint, std::string_view result,
               std::chrono::duration<double> took);
  // One token fetch: "ok" or "failed".
  void TokenFetch(std::string_view result);

 private:
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Family<prometheus::Counter>& token_fetches_;
};

}  // namespace wxnotice::middleware::notice
