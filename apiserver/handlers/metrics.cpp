/*
 * Records Prometheus metrics for HTTP requests, the database pool and the build, and serves them
 * as text. RequestMetrics registers two families and returns middleware that times each request
 * from its entry until the answer finishes. It records the result through a RequestSeries cache of
 * per-label metric pointers, shared by every copy of the handler. ExposePool and ExposeBuild add
 * gauges and a histogram to an Exposition's registry. Pool gauges are refreshed by a BeforeScrape
 * hook, which Exposition::Text runs before serializing.
 */
#include "apiserver/handlers/metrics.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>

namespace wxnotice::apiserver::handlers {
namespace {

// Label values must stay a small set: a method out of the standard ones
// would let any client add series.
std::string_view MethodLabel(std::string_view method) {
  // Returns the literal from this list, not the argument, so the label's view never points into
  // request memory.
  for (std::string_view known : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    if (method == known) return known;
  }
  return "other";
}

// Boundaries are in seconds, from half a millisecond to ten seconds. They are built once and
// shared by request durations and pool waits.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets{
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

// The series of each route, method and status, looked up in the registry
// once: its own lookup builds and hashes every label on every call, which
// would cost a quick request about as much as the rest of its handling.
class RequestSeries {
 public:
  RequestSeries(prometheus::Family<prometheus::Counter>& requests,
                prometheus::Family<prometheus::Histogram>& durations)
      : requests_(requests), durations_(durations) {}

  // The counter is per status but the histogram per route and method only, so every status of one
  // route and method observes into the same histogram.
  void Record(std::string_view route, std::string_view method, int status, double seconds) {
    const Series& series = Of(route, method, status);
    series.requests->Increment();
    series.duration->Observe(seconds);
  }

 private:
  struct Series {
    prometheus::Counter* requests;
    prometheus::Histogram* duration;
  };

  // A hit costs only the shared lock. A miss asks the families outside any lock, then inserts
  // under the exclusive one. If another thread inserted the key meanwhile, try_emplace keeps that
  // entry, and both name the same metrics because Family::Add returns the existing metric for
  // equal labels.
  const Series& Of(std::string_view route, std::string_view method, int status) {
    auto key = std::make_tuple(route, method, status);
    {
      std::shared_lock lock(mu_);
      if (auto it = series_.find(key); it != series_.end()) return it->second;
    }
    std::string route_label(route), method_label(method);
    Series series{&requests_.Add({{"route", route_label}, {"method", method_label}, {"status", std::to_string(status)}}),
                  &durations_.Add({{"route", route_label}, {"method", method_label}}, LatencyBuckets())};
    std::unique_lock lock(mu_);
    // Map nodes stay put, so the reference outlives the lock.
    return series_.try_emplace({route_label, method_label, status}, series).first->second;
  }

  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
  std::shared_mutex mu_;
  // std::less<> lets find take the tuple of string_views without building strings.
  std::map<std::tuple<std::string, std::string, int>, Series, std::less<>> series_;
};

}  // namespace

// Hooks run first so that values read at scrape time are current in this output.
std::string Exposition::Text() const {
  for (const auto& fn : before_) fn();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

HandlerFunc RequestMetrics(prometheus::Registry& registry) {
  auto& requests = prometheus::BuildCounter()
                       .Name("wxnotice_http_requests_total")
                       .Help("HTTP requests answered, by route pattern, method and status")
                       .Register(registry);
  auto& durations = prometheus::BuildHistogram()
                        .Name("wxnotice_http_request_duration_seconds")
                        .Help("Time from routing a request to its answer, by route pattern and method")
                        .Register(registry);
  // Shared so that every copy of the returned handler uses one cache.
  auto series = std::make_shared<RequestSeries>(requests, durations);
  return [series](Context& c) {
    // At the answer's end, which for a deferred request is after the chain.
    c.OnFinish([series, start = std::chrono::steady_clock::now()](Context& c) {
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // The route's pattern: a path with an id in it is not a series of its own.
      std::string_view route = c.Routed() ? c.Route() : "unmatched";
      series->Record(route, MethodLabel(c.Method()), c.Writer().Status(), took.count());
    });
    // Runs the rest of the chain; the status is read only when the answer finishes.
    c.Next();
  };
}

void ExposePool(Exposition& exposition, dao::Pool& pool) {
  auto& connections = prometheus::BuildGauge()
                          .Name("wxnotice_db_pool_connections")
                          .Help("Database pool connections: open, in_use (lent out), idle")
                          .Register(exposition.Registry());
  auto& open = connections.Add({{"state", "open"}});
  auto& in_use = connections.Add({{"state", "in_use"}});
  auto& idle = connections.Add({{"state", "idle"}});
  auto& waiting = prometheus::BuildGauge()
                      .Name("wxnotice_db_pool_waiting")
                      .Help("Callers waiting for a pooled connection")
                      .Register(exposition.Registry())
                      .Add({});
  auto& waited = prometheus::BuildHistogram()
                     .Name("wxnotice_db_pool_wait_seconds")
                     .Help("Time each caller waited for a pooled connection")
                     .Register(exposition.Registry())
                     .Add({}, LatencyBuckets());
  pool.ObserveWaits([&waited](std::chrono::nanoseconds wait) {
    waited.Observe(std::chrono::duration<double>(wait).count());
  });
  // Captures the pool and gauges by reference, so the pool must outlive every scrape.
  exposition.BeforeScrape([&pool, &open, &in_use, &idle, &waiting] {
    auto stats = pool.Stats();
    open.Set(static_cast<double>(stats.open));
    // In use is derived: for example, 10 open with 3 idle gives 7.
    in_use.Set(static_cast<double>(stats.open - stats.idle));
    idle.Set(static_cast<double>(stats.idle));
    waiting.Set(static_cast<double>(stats.waiting));
  });
}

void ExposeBuild(Exposition& exposition, const std::string& version) {
  prometheus::BuildGauge()
      .Name("wxnotice_build_info")
      .Help("Always 1; the version label names the running build")
      .Register(exposition.Registry())
      .Add({{"version", version}})
      .Set(1);
  // Wall-clock time, taken once when this is registered.
  auto started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  prometheus::BuildGauge()
      .Name("process_start_time_seconds")
      .Help("Start time of the process since the Unix epoch, in seconds")
      .Register(exposition.Registry())
      .Add({})
      .Set(started.count());
}

void metrics(Context& c, const Exposition& exposition) {
  // 0.0.4 is the version of Prometheus's text format.
  c.Data(200, "text/plain; version=0.0.4; charset=utf-8", exposition.Text());
}

}  // namespace wxnotice::apiserver::handlers
