#include "apiserver/server/worker_pool.h"

namespace wxnotice::apiserver::server {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  // dropped goes here, after the threads, outside the lock.
}

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Work(); });
    return;
  }
  lock.unlock();
  ready_.notify_one();
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (stopping_) return;
    if (tasks_.empty()) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
}

}  // namespace wxnotice::apiserver::server
