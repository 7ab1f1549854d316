#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace wxnotice::apiserver::server {

// The bytes of request bodies that requests for the database hold at once,
// while they wait for the database and while it serves them: a slow
// database must not let a burst of large bodies fill the memory.
class BodyBudget {
 public:
  // 0: no limit.
  explicit BodyBudget(size_t limit) : limit_(limit) {}

  // A hold of `bytes` until it is dropped, else nothing when the bodies
  // held already would pass the limit with it. A body alone is always
  // held, however large (its size is bounded by the body limit).
  std::shared_ptr<void> Hold(size_t bytes);

  size_t Held() const;

 private:
  void Release(size_t bytes);

  const size_t limit_;
  mutable std::mutex mu_;
  size_t held_ = 0;
};

}  // namespace wxnotice::apiserver::server
