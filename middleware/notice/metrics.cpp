/*
 * Registers three metric families in the given registry when built and adds labelled series as
 * they are first used. Request counts each API send by endpoint and result and records its
 * duration in a histogram by endpoint. TokenFetch counts token fetches by result. The families are
 * held by reference into the registry, so the registry must outlive this object.
 */
#include "middleware/notice/metrics.h"

#include <string>

namespace wxnotice::middleware::notice {

PlatformMetrics::PlatformMetrics(prometheus::Registry& registry)
    : requests_(prometheus::BuildCounter()
                    .Name("wxnotice_platform_requests_total")
                    .Help("Requests to the platform's API, by endpoint and result")
                    .Register(registry)),
      durations_(prometheus::BuildHistogram()
                     .Name("wxnotice_platform_request_duration_seconds")
                     .Help("Time of each request to the platform's API, by endpoint")
                     .Register(registry)),
      token_fetches_(prometheus::BuildCounter()
                         .Name("wxnotice_platform_token_fetches_total")
                         .Help("Access-token fetches from the platform, by result")
                         .Register(registry)) {}

void PlatformMetrics::Request(std::string_view endpoint, std::string_view result,
                              std::chrono::duration<double> took) {
  // Built once, on the first call. The bounds run in seconds from 10 ms to 30 s, so a send slower
  // than 30 s lands only in the +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets{0.01, 0.025, 0.05, 0.1, 0.25,
                                                                0.5,  1,     2.5,  5,   10, 30};
  std::string path(endpoint);
  requests_.Add({{"endpoint", path}, {"result", std::string(result)}}).Increment();
  durations_.Add({{"endpoint", path}}, kBuckets).Observe(took.count());
}

void PlatformMetrics::TokenFetch(std::string_view result) {
  token_fetches_.Add({{"result", std::string(result)}}).Increment();
}

}  // namespace wxnotice::middleware::notice
