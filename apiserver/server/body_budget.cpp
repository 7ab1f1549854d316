#include "apiserver/server/body_budget.h"

namespace wxnotice::apiserver::server {

std::shared_ptr<void> BodyBudget::Hold(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (limit_ > 0 && held_ > 0 && held_ + bytes > limit_) return nullptr;
    held_ += bytes;
  }
  // The budget outlives every hold: the listener owns it and ends after its
  // connections.
  return std::shared_ptr<void>(this, [this, bytes](void*) { Release(bytes); });
}

size_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void BodyBudget::Release(size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
}

}  // namespace wxnotice::apiserver::server
