#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace wxnotice::apiserver::server {

// Counts the deferred answers (Context::Defer) not yet handed back: the
// event loop that each goes to must outlive it, so a listener keeps its
// loops until the last one came back.
class DeferredAnswers {
 public:
  DeferredAnswers() = default;
  // Waits until every deferred answer came back.
  ~DeferredAnswers();
  DeferredAnswers(const DeferredAnswers&) = delete;
  DeferredAnswers& operator=(const DeferredAnswers&) = delete;

  void Begin();
  void End();

 private:
  std::mutex mu_;
  std::condition_variable none_;
  size_t open_ = 0;
};

}  // namespace wxnotice::apiserver::server
