#include "apiserver/server/worker_pool.h"

#include <algorithm>
#include <utility>

namespace wxnotice::apiserver::server {

WorkerPool::WorkerPool(size_t max_threads, size_t max_queued, std::chrono::milliseconds idle_exit,
                       std::chrono::milliseconds max_wait)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      idle_exit_(idle_exit),
      max_wait_(max_wait) {}

WorkerPool::~WorkerPool() {
  std::deque<Queued> dropped;
  std::vector<std::unique_ptr<Worker>> exited;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    for (Worker* worker : idle_) Wake(*worker, nullptr);
    idle_.clear();
    exited.swap(exited_);
  }
  Join(exited);
  // No worker retires once stopping_ is set, so workers_ stays as it is.
  for (auto& worker : workers_) worker->thread.join();
  // dropped goes here, after the threads, outside the lock.
}

bool WorkerPool::Post(std::function<void()> task) {
  std::vector<std::unique_ptr<Worker>> exited;
  std::unique_lock lock(mu_);
  exited.swap(exited_);
  if (!idle_.empty()) {
    // The most recently idle worker: its stack and caches are still warm.
    Worker* worker = idle_.back();
    idle_.pop_back();
    lock.unlock();
    Wake(*worker, std::move(task));
    Join(exited);
    return true;
  }
  if (workers_.size() < max_threads_) {
    auto& worker = *workers_.emplace_back(std::make_unique<Worker>());
    worker.task = std::move(task);
    worker.thread = std::thread([this, &worker] { Work(worker); });
    lock.unlock();
    Join(exited);
    return true;
  }
  auto now = std::chrono::steady_clock::now();
  bool stuck = max_wait_.count() > 0 && !tasks_.empty() && now - tasks_.front().since > max_wait_;
  bool queued = tasks_.size() < max_queued_ && !stuck;
  if (queued) tasks_.push_back({std::move(task), now});
  lock.unlock();
  Join(exited);
  return queued;
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t WorkerPool::IdleThreads() const {
  std::lock_guard lock(mu_);
  return idle_.size();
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
      task = std::move(tasks_.front().task);
      tasks_.pop_front();
      continue;
    }
    idle_.push_back(&self);
    lock.unlock();
    if (!WaitForTask(self, task)) return;
  }
}

bool WorkerPool::WaitForTask(Worker& self, std::function<void()>& task) {
  std::unique_lock own(self.mu);
  if (!self.wake.wait_for(own, idle_exit_, [&] { return self.woken; })) {
    own.unlock();
    {
      std::lock_guard lock(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) {  // nobody is handing it a task: it may go
        idle_.erase(it);
        Retire(self);
        return false;
      }
    }
    // Taken off idle_ by Post or the destructor: the hand-over is coming.
    own.lock();
    self.wake.wait(own, [&] { return self.woken; });
  }
  self.woken = false;
  task = std::exchange(self.task, nullptr);
  return true;  // a task, or none when the pool is going (then stopping_ ends the loop)
}

void WorkerPool::Retire(Worker& self) {
  auto it = std::find_if(workers_.begin(), workers_.end(),
                         [&](const std::unique_ptr<Worker>& w) { return w.get() == &self; });
  exited_.push_back(std::move(*it));
  workers_.erase(it);
}

void WorkerPool::Join(std::vector<std::unique_ptr<Worker>>& exited) {
  for (auto& worker : exited) worker->thread.join();
  exited.clear();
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
