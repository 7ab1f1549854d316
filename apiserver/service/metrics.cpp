/*
 * Registers the Prometheus series of the reminder job and of posted-message batching on one
 * registry, and turns each reported event into a counter, gauge or histogram update. The
 * constructor builds every family at once and keeps references to the children it needs, while the
 * send and claim series are looked up by label on each call. The registry owns all of these
 * objects, so it must outlive the JobMetrics that points into it.
 */
#include "apiserver/service/metrics.h"

namespace wxnotice::apiserver::service {

// Members are initialized in declaration order, so runs_ is registered before done_, skipped_ and
// failed_ take its three outcome children; moving runs_ below them in the header would read it
// before it exists. Duration buckets run from 10 ms to 300 s: a run of 45 s lands in the 60
// bucket.
JobMetrics::JobMetrics(prometheus::Registry& registry)
    : runs_(prometheus::BuildCounter()
                .Name("wxnotice_job_runs_total")
                .Help("Reminder job firings, by outcome: sent (the run went through its due "
                      "messages), skipped (the previous run was under way), failed")
                .Register(registry)),
      done_(runs_.Add({{"outcome", "sent"}})),
      skipped_(runs_.Add({{"outcome", "skipped"}})),
      failed_(runs_.Add({{"outcome", "failed"}})),
      duration_(prometheus::BuildHistogram()
                    .Name("wxnotice_job_run_duration_seconds")
                    .Help("Time of each reminder run that was not skipped")
                    .Register(registry)
                    .Add({}, prometheus::Histogram::BucketBoundaries{0.01, 0.05, 0.1, 0.5, 1, 5,
                                                                     10, 30, 60, 120, 300})),
      due_(prometheus::BuildHistogram()
               .Name("wxnotice_job_due_messages")
               .Help("Due messages found by each reminder run")
               .Register(registry)
               .Add({}, prometheus::Histogram::BucketBoundaries{0, 1, 10, 100, 1000, 10000,
                                                                100000})),
      sends_(prometheus::BuildCounter()
                 .Name("wxnotice_job_sends_total")
                 .Help("Template sends of the reminder job, by class (sent, permanent, quota, "
                       "transient, token) and the platform's errcode")
                 .Register(registry)),
      in_flight_(prometheus::BuildGauge()
                     .Name("wxnotice_job_sends_in_flight")
                     .Help("Template sends waiting for the platform's answer now")
                     .Register(registry)
                     .Add({})),
      claims_(prometheus::BuildCounter()
                  .Name("wxnotice_job_claims_total")
                  .Help("Message claims: taken by a run, expired (found lapsed, their run gone), "
                        "released")
                  .Register(registry)),
      conflicts_(prometheus::BuildCounter()
                     .Name("wxnotice_job_conflicts_total")
                     .Help("Statements of reminder runs that lost to another session (a deadlock, a "
                           "lock wait, a Galera certification failure, a node rejoining) and were "
                           "tried again")
                     .Register(registry)
                     .Add({})),
      quota_pause_(prometheus::BuildGauge()
                       .Name("wxnotice_job_quota_paused")
                       .Help("1 while sends pause because the platform's daily quota is used up")
                       .Register(registry)
                       .Add({})),
      batch_rows_(prometheus::BuildHistogram()
                      .Name("wxnotice_message_batch_rows")
                      .Help("Rows of each insert statement of posted messages: posts that "
                            "arrived together are stored together")
                      .Register(registry)
                      .Add({}, prometheus::Histogram::BucketBoundaries{1, 2, 4, 8, 16, 32, 64})) {}

// Add returns the child already made for labels seen before, so each distinct pair of class and
// errcode becomes one series; an empty errcode gets a series of its own.
void JobMetrics::Send(std::string_view send_class, std::string_view errcode) {
  sends_.Add({{"class", std::string(send_class)}, {"errcode", std::string(errcode)}}).Increment();
}

// Callers pair each +1 with a -1, else the gauge drifts away from the sends really waiting.
void JobMetrics::InFlight(int change) { in_flight_.Increment(change); }

// The lapsed count is reported under the label expired. All three series are incremented even by
// zero, so each exists from the first call on.
void JobMetrics::Claims(int64_t taken, int64_t lapsed, int64_t released) {
  claims_.Add({{"event", "taken"}}).Increment(static_cast<double>(taken));
  claims_.Add({{"event", "expired"}}).Increment(static_cast<double>(lapsed));
  claims_.Add({{"event", "released"}}).Increment(static_cast<double>(released));
}

void JobMetrics::Conflict() { conflicts_.Increment(); }

// Set rather than incremented, so repeated calls with the same flag leave the gauge at 1 or 0.
void JobMetrics::QuotaPause(bool paused) { quota_pause_.Set(paused ? 1 : 0); }

// Skipped firings never reach duration_, so its count is the calls of RunDone plus those of
// RunFailed.
void JobMetrics::RunDone(size_t due, std::chrono::duration<double> took) {
  done_.Increment();
  duration_.Observe(took.count());
  due_.Observe(static_cast<double>(due));
}

// Buckets double from 1 to 64, the batcher's kMaxRows, so a full statement lands in the last
// finite bucket.
void JobMetrics::PostBatch(size_t rows) { batch_rows_.Observe(static_cast<double>(rows)); }

void JobMetrics::RunSkipped() { skipped_.Increment(); }

// A failed run records its time but adds nothing to due_.
void JobMetrics::RunFailed(std::chrono::duration<double> took) {
  failed_.Increment();
  duration_.Observe(took.count());
}

// Builds the family and returns its single unlabelled gauge; the value it holds is whatever its
// caller sets.
prometheus::Gauge& KeyCleanupCaughtUp(prometheus::Registry& registry) {
  return prometheus::BuildGauge()
      .Name("wxnotice_idempotency_cleanup_caught_up_timestamp_seconds")
      .Help("Unix time of the last cleanup pass that left no expired Idempotency-Key "
            "(the start time before the first pass)")
      .Register(registry)
      .Add({});
}

}  // namespace wxnotice::apiserver::service
