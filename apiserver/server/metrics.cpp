/*
 * Builds the Prometheus metrics of the server: a middleware that counts and times each answered
 * request, gauges and a histogram for the database pool, build and start-time gauges, and the
 * handler that renders the registry as text. Exposition holds the registry plus callbacks that run
 * before each scrape, so the pool gauges are read from pool.Stats() only when scraped, while pool
 * wait times are pushed as they happen through the pool's observer. The families and series live
 * in the registry, and the lambdas keep references to them, so the registry, and the pool for
 * ExposePool, must outlive every request and scrape that uses them.
 */
#include "apiserver/server/metrics.h"

#include <chrono>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>

namespace wxnotice::apiserver::server {
namespace {

// Label values must stay a small set: a method out of the standard ones
// would let any client add series.
std::string_view MethodLabel(std::string_view method) {
  // Comparison is case-sensitive, so "get" becomes "other"; a known method returns the literal
  // from this list, so the view stays valid after the request's own string is gone.
  for (std::string_view known : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    if (method == known) return known;
  }
  return "other";
}

// One static set of upper bounds in seconds, from 0.5 ms to 10 s, shared by the request and
// pool-wait histograms; a value above 10 lands only in the +Inf bucket.
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets{
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

}  // namespace

// The before-scrape callbacks run first so the pool gauges hold current values when the registry
// is collected.
std::string Exposition::Text() const {
  for (const auto& fn : before_) fn();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

// Both families are registered once, when the middleware is built, and each request only looks up
// or adds a series by its labels.
HandlerFunc RequestMetrics(prometheus::Registry& registry) {
  auto& requests = prometheus::BuildCounter()
                       .Name("wxnotice_http_requests_total")
                       .Help("HTTP requests answered, by route pattern, method and status")
                       .Register(registry);
  auto& durations = prometheus::BuildHistogram()
                        .Name("wxnotice_http_request_duration_seconds")
                        .Help("Time from routing a request to its answer, by route pattern and method")
                        .Register(registry);
  return [&requests, &durations](Context& c) {
    // At the answer's end, which for a deferred request is after the chain.
    c.OnFinish([&requests, &durations, start = std::chrono::steady_clock::now()](Context& c) {
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // Unrouted requests share one "unmatched" label instead of their raw path, which keeps the
      // set of series bounded.
      std::string route = c.Routed() ? std::string(c.Route()) : "unmatched";
      std::string method(MethodLabel(c.Method()));
      // Status is read at the answer's end, so it includes a status set later in the chain, such
      // as the recovery layer's 500.
      requests.Add({{"route", route}, {"method", method}, {"status", std::to_string(c.Writer().Status())}})
          .Increment();
      durations.Add({{"route", route}, {"method", method}}, LatencyBuckets()).Observe(took.count());
    });
    // The callback is registered before the rest of the chain runs, so the time covers it all.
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
  exposition.BeforeScrape([&pool, &open, &in_use, &idle, &waiting] {
    auto stats = pool.Stats();
    open.Set(static_cast<double>(stats.open));
    // Derived rather than read: with open 10 and idle 3, in_use is set to 7.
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
  // The start time is taken when ExposeBuild is called, as seconds since the Unix epoch with a
  // fraction.
  auto started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  prometheus::BuildGauge()
      .Name("process_start_time_seconds")
      .Help("Start time of the process since the Unix epoch, in seconds")
      .Register(exposition.Registry())
      .Add({})
      .Set(started.count());
}

void metrics(Context& c, const Exposition& exposition) {
  // Version 0.0.4 names the Prometheus text exposition format.
  c.Data(200, "text/plain; version=0.0.4; charset=utf-8", exposition.Text());
}

}  // namespace wxnotice::apiserver::server
