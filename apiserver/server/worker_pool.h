#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
  void Work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace wxnotice::apiserver::server
