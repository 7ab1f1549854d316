/*
 * Counts deferred answers under a mutex. End wakes the destructor when the count falls to zero, so
 * each Begin needs exactly one End.
 */
#include "apiserver/server/deferred.h"

namespace wxnotice::apiserver::server {

DeferredAnswers::~DeferredAnswers() {
  std::unique_lock lock(mu_);
  none_.wait(lock, [this] { return open_ == 0; });
}

void DeferredAnswers::Begin() {
  std::lock_guard lock(mu_);
  ++open_;
}

void DeferredAnswers::End() {
  std::lock_guard lock(mu_);
  if (--open_ == 0) none_.notify_all();
}

}  // namespace wxnotice::apiserver::server
