// The worker pool's promises: at most max_threads tasks at a time, the
// rest as workers come free, idle threads reused, and the running
// tasks finished before the pool is gone.
#include "apiserver/server/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace wxnotice::apiserver::server {
namespace {

using namespace std::chrono_literals;

// Tasks that block until opened, counting what ran and how many at once.
class Gate {
 public:
  std::function<void()> Task(int id) {
    return [this, id] {
      std::unique_lock lock(mu_);
      ++running_;
      most_running_ = std::max(most_running_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ran_.push_back(id);
      threads_.insert(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (up to 10 s) until pred() holds under the lock.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, pred);
  }
  int Running() const { return running_; }
  int MostRunning() const { return most_running_; }
  const std::vector<int>& Ran() const { return ran_; }
  size_t Threads() const { return threads_.size(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  int most_running_ = 0;
  std::vector<int> ran_;
  std::set<std::thread::id> threads_;
};

TEST(WorkerPool, RunsAtMostMaxThreadsAtOnceAndTheRestAsWorkersComeFree) {
  Gate gate;
  {
    WorkerPool pool(2);
    for (int id = 0; id < 6; ++id) pool.Post(gate.Task(id));
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Running() == 2; }));
    gate.Open();
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran().size() == 6; }));
  }
  EXPECT_EQ(gate.MostRunning(), 2);
  EXPECT_EQ(gate.Threads(), 2u);
  std::vector<int> ran = gate.Ran();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(WorkerPool, AnIdleWorkerTakesTheNextTask) {
  Gate gate;
  gate.Open();
  WorkerPool pool(16);
  for (int id = 0; id < 10; ++id) {
    pool.Post(gate.Task(id));
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran().size() == static_cast<size_t>(id + 1); }));
    // The worker's way back to idle is the pool's own: watched, not notified.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.IdleThreads() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(pool.IdleThreads(), 0u);
  }
  EXPECT_EQ(gate.Threads(), 1u);
}

TEST(WorkerPool, EndingWaitsForTheRunningTasks) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(4);
    for (int i = 0; i < 4; ++i) {
      pool.Post([&] {
        std::this_thread::sleep_for(20ms);  // still running when the pool goes
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 4);
}

TEST(WorkerPool, RefusesTasksBeyondTheQueueBound) {
  struct {
    size_t max_threads, max_queued;
    int accepted;  // of 5 posts while every task blocks
  } cases[] = {{2, 0, 2}, {1, 2, 3}, {2, WorkerPool::kUnbounded, 5}};
  for (const auto& c : cases) {
    Gate gate;
    {
      WorkerPool pool(c.max_threads, c.max_queued);
      int accepted = 0;
      for (int id = 0; id < 5; ++id) accepted += pool.Post(gate.Task(id)) ? 1 : 0;
      EXPECT_EQ(accepted, c.accepted) << c.max_threads << "/" << c.max_queued;
      gate.Open();
      ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran().size() == static_cast<size_t>(c.accepted); }));
    }
    EXPECT_EQ(gate.Ran().size(), static_cast<size_t>(c.accepted)) << "refused tasks never run";
  }
}

// With a wait bound, tasks queue while the queue moves, whatever their
// number; once the oldest has waited past the bound, new ones are refused.
TEST(WorkerPool, RefusesTasksOnceTheQueuesOldestWaitedPastTheBound) {
  Gate gate;
  {
    WorkerPool pool(1, WorkerPool::kUnbounded, 5s, 200ms);
    int accepted = 0;
    for (int id = 0; id < 50; ++id) accepted += pool.Post(gate.Task(id)) ? 1 : 0;
    EXPECT_EQ(accepted, 50) << "a young queue takes a burst";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(pool.Post(gate.Task(50))) << "the queue has not moved for longer than the bound";
    gate.Open();
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran().size() == 50u; }));
    EXPECT_TRUE(pool.Post(gate.Task(51))) << "an empty queue takes work again";
    ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran().size() == 51u; }));
  }
}

TEST(WorkerPool, IdleWorkersEndAndLaterTasksStartNewOnes) {
  Gate gate;
  WorkerPool pool(8, WorkerPool::kUnbounded, 100ms);
  for (int id = 0; id < 8; ++id) pool.Post(gate.Task(id));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.Running() == 8; }));
  EXPECT_EQ(pool.Threads(), 8u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran().size() == 8; }));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.Threads(), 0u) << "the burst's threads were given back";
  ASSERT_TRUE(pool.Post(gate.Task(8)));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.Ran().size() == 9; }));
}

}  // namespace
}  // namespace wxnotice::apiserver::server
