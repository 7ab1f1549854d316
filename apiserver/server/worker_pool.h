#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wxnotice::apiserver::server {

// Threads for handlers that may block (database, outbound HTTP). A task
// waits only when max_threads tasks are running; below that a new thread
// starts whenever no idle one is free. At most max_queued tasks wait, and
// with a positive max_wait none is queued while the task at the head of
// the queue has waited longer than that (the queue is not moving: a new
// task would wait as long). A thread idle for idle_exit ends, so that the
// threads a burst made are given back.
class WorkerPool {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit WorkerPool(size_t max_threads, size_t max_queued = kUnbounded,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(5),
                      std::chrono::milliseconds max_wait = std::chrono::milliseconds::zero());
  // Waits for the running tasks to end; queued tasks are dropped unrun.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker, or queues it; false (and the task dropped) when
  // max_threads tasks run and max_queued wait already, or the oldest
  // waiting task has waited longer than max_wait.
  bool Post(std::function<void()> task);

  // Threads alive now, idle ones included.
  size_t Threads() const;
  // Threads waiting for a task now.
  size_t IdleThreads() const;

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
  // Waits idle for a task; false when idle_exit passed first and the worker
  // has left idle_ (it must end).
  bool WaitForTask(Worker& self, std::function<void()>& task);
  // Moves self from workers_ to exited_. Under mu_.
  void Retire(Worker& self);
  // Joins the workers that ended. Not under mu_.
  static void Join(std::vector<std::unique_ptr<Worker>>& exited);

  const size_t max_threads_;
  const size_t max_queued_;
  const std::chrono::milliseconds idle_exit_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mu_;
  struct Queued {
    std::function<void()> task;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Queued> tasks_;  // waiting for a worker
  std::vector<Worker*> idle_;                // most recently idle last
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> exited_;  // ended, to be joined
  bool stopping_ = false;
};

}  // namespace wxnotice::apiserver::server
