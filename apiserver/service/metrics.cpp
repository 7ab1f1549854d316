#include "apiserver/service/metrics.h"

namespace wxnotice::apiserver::service {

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
                                                                100000})) {}

void JobMetrics::RunDone(size_t due, std::chrono::duration<double> took) {
  done_.Increment();
  duration_.Observe(took.count());
  due_.Observe(static_cast<double>(due));
}

void JobMetrics::RunSkipped() { skipped_.Increment(); }

void JobMetrics::RunFailed(std::chrono::duration<double> took) {
  failed_.Increment();
  duration_.Observe(took.count());
}

}  // namespace wxnotice::apiserver::service
