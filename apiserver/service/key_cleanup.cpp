#include "apiserver/service/key_cleanup.h"

#include <algorithm>

#include "apiserver/service/idempotency_store.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::service {

namespace {

// Removes rows in batches until one comes back short; -1 on a failure
// (logged).
int64_t RemoveInBatches(const ExpiringRows& rows, int64_t batch_size, std::stop_token stop) {
  int64_t removed = 0;
  while (!stop.stop_requested()) {
    auto batch = rows.remove(batch_size);
    if (!batch) {
      pkg::log::Errorf("%s: removing old rows: %v", rows.what, batch.Err());
      return -1;
    }
    removed += *batch;
    if (*batch < batch_size) break;
  }
  if (removed > 0) pkg::log::Infof("%s: removed %d old rows", rows.what, removed);
  return removed;
}

}  // namespace

KeyCleanup::KeyCleanup(dao::Pool& pool, std::chrono::seconds interval, std::vector<ExpiringRows> others,
                       prometheus::Gauge* caught_up)
    : pool_(pool),
      others_(std::move(others)),
      interval_(std::max(interval, std::chrono::seconds(1))),
      caught_up_(caught_up),
      thread_([this](std::stop_token stop) { Loop(stop); }) {
  if (caught_up_) caught_up_->SetToCurrentTime();
}

KeyCleanup::~KeyCleanup() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

int64_t KeyCleanup::Sweep(std::stop_token stop) {
  last_sweep_failed_ = false;
  int64_t removed = 0;
  while (!stop.stop_requested()) {
    auto batch = DeleteExpiredKeys(pool_, kBatch);
    if (!batch) {
      pkg::log::Errorf("idempotency: removing expired keys: %v", batch.Err());
      last_sweep_failed_ = true;
      break;
    }
    removed += *batch;
    if (*batch < kBatch) {
      if (caught_up_) caught_up_->SetToCurrentTime();
      break;
    }
  }
  if (removed > 0) pkg::log::Infof("idempotency: removed %d expired keys", removed);
  return removed;
}

int64_t KeyCleanup::SweepOthers(std::stop_token stop) {
  int64_t removed = 0;
  for (const auto& rows : others_) {
    int64_t n = RemoveInBatches(rows, kBatch, stop);
    if (n < 0) break;  // the database failed: the rest would wait as long for the same
    removed += n;
  }
  return removed;
}

void KeyCleanup::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, stop, interval_, [&stop] { return stop.stop_requested(); })) {
    lock.unlock();
    Sweep(stop);
    // While the database fails, a pass holds a connection only as long as
    // its first statement's time-out, as it did before it had other rows.
    if (!last_sweep_failed_) SweepOthers(stop);
    lock.lock();
  }
}

}  // namespace wxnotice::apiserver::service
