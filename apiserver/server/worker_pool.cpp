#include "apiserver/server/worker_pool.h"

#include <utility>

namespace wxnotice::apiserver::server {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    for (Worker* worker : idle_) Wake(*worker, nullptr);
    idle_.clear();
  }
  for (auto& worker : workers_) worker->thread.join();
  // dropped goes here, after the threads, outside the lock.
}

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    // The most recently idle worker: its stack and caches are still warm.
    Worker* worker = idle_.back();
    idle_.pop_back();
    lock.unlock();
    Wake(*worker, std::move(task));
    return;
  }
  if (workers_.size() < max_threads_) {
    auto& worker = *workers_.emplace_back(std::make_unique<Worker>());
    worker.task = std::move(task);
    worker.thread = std::thread([this, &worker] { Work(worker); });
    return;
  }
  tasks_.push_back(std::move(task));
}

void WorkerPool::Work(Worker& self) {
  // The worker owns its task from the hand-over (or its start) until it
  // goes idle again.
  std::function<void()> task = std::exchange(self.task, nullptr);
  while (true) {
    if (task) {
      task();
      task = nullptr;  // release what the task holds before waiting again
    }
    std::unique_lock lock(mu_);
    if (stopping_) return;
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
      continue;
    }
    idle_.push_back(&self);
    lock.unlock();
    // Woken with a task, or by the pool going (then there is none).
    std::unique_lock own(self.mu);
    self.wake.wait(own, [&] { return self.woken; });
    self.woken = false;
    task = std::exchange(self.task, nullptr);
  }
}

void WorkerPool::Wake(Worker& worker, std::function<void()> task) {
  {
    std::lock_guard lock(worker.mu);
    worker.task = std::move(task);
    worker.woken = true;
  }
  worker.wake.notify_one();
}

}  // namespace wxnotice::apiserver::server
