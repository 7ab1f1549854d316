#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wxnotice::apiserver::server {

// Threads for handlers that may block (database, outbound HTTP). A task
// waits only when max_threads tasks are running; below that a new thread
// starts whenever no idle one is free. Threads stay until the pool goes.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  // Waits for the running tasks to end; queued tasks are dropped unrun.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);

 private:
  // A task goes straight to an idle worker, which alone sleeps on its own
  // condition: one wake-up per task, and no crowd of threads contending for
  // the pool's lock after each notification.
  struct Worker {
    std::mutex mu;
    std::condition_variable wake;
    std::function<void()> task;  // handed over while the worker is idle
    bool woken = false;          // a task came, or the pool is going
    std::thread thread;
  };

  void Work(Worker& self);
  // Hands task (none: the pool is going) to an idle worker, taken off idle_.
  static void Wake(Worker& worker, std::function<void()> task);

  const size_t max_threads_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // waiting for a worker
  std::vector<Worker*> idle_;                // most recently idle last
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopping_ = false;
};

}  // namespace wxnotice::apiserver::server
