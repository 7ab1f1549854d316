#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/gauge.h>

#include "apiserver/dao/pool.h"

namespace wxnotice::apiserver::service {

// Other rows that expire, removed by the same passes: `remove` deletes up
// to `limit` of them, oldest first, and returns how many; `what` names them
// in the log ("callbacks: removed 3 old rows").
struct ExpiringRows {
  std::string what;
  std::function<pkg::util::Result<int64_t>(int64_t limit)> remove;
};

// Removes expired Idempotency-Key rows (and `others`) in the background:
// every interval, batches of kBatch rows, oldest first, until a batch comes
// back short, so that no statement holds many locks. Stops, and joins its
// thread, when destroyed; the pool outlives it. caught_up (when given,
// outliving this) holds the Unix time of the last pass that left no expired
// key, the start until the first: an operator sees a cleanup that fails or
// falls behind.
class KeyCleanup {
 public:
  static constexpr int64_t kBatch = 1000;

  KeyCleanup(dao::Pool& pool, std::chrono::seconds interval, std::vector<ExpiringRows> others = {},
             prometheus::Gauge* caught_up = nullptr);
  ~KeyCleanup();
  KeyCleanup(const KeyCleanup&) = delete;
  KeyCleanup& operator=(const KeyCleanup&) = delete;

  // One pass over the keys now; returns the rows removed. Failures are logged.
  int64_t Sweep(std::stop_token stop = {});
  // One pass over the others now; returns the rows removed.
  int64_t SweepOthers(std::stop_token stop = {});

 private:
  void Loop(std::stop_token stop);

  dao::Pool& pool_;
  const std::vector<ExpiringRows> others_;
  bool last_sweep_failed_ = false;  // on the cleanup's thread, or a caller's
  const std::chrono::seconds interval_;
  prometheus::Gauge* caught_up_;
  std::mutex mu_;
  std::condition_variable_any wake_;  // only the stop request wakes it early
  std::jthread thread_;               // last: started when the rest is ready
};

}  // namespace wxnotice::apiserver::service
