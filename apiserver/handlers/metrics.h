#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/registry.h>

#include "apiserver/dao/pool.h"
#include "apiserver/handlers/frame.h"

namespace wxnotice::apiserver::handlers {

// The process's metrics in Prometheus's text exposition format.
class Exposition {
 public:
  explicit Exposition(std::shared_ptr<prometheus::Registry> registry)
      : registry_(std::move(registry)) {}

  prometheus::Registry& Registry() { return *registry_; }
  // Runs fn before each exposition, for values read when scraped. Call
  // during start-up only.
  void BeforeScrape(std::function<void()> fn) { before_.push_back(std::move(fn)); }
  std::string Text() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::vector<std::function<void()>> before_;
};

// Middleware counting and timing every request by route pattern ("unmatched"
// for the not-found chain), method (the standard ones, else "other") and
// status. Register it first, so that it sees the recovery layer's answers.
HandlerFunc RequestMetrics(prometheus::Registry& registry);

// The pool's connections (open, in use, waiting) read at each scrape, and
// the time each acquire waited.
void ExposePool(Exposition& exposition, dao::Pool& pool);

// wxnotice_build_info{version} and process_start_time_seconds.
void ExposeBuild(Exposition& exposition, const std::string& version);

// GET /metrics.
void metrics(Context& c, const Exposition& exposition);

}  // namespace wxnotice::apiserver::handlers
