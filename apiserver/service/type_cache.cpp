/*
 * Clear bumps the generation under the mutex, so Keep drops any lookup answer whose lookup began
 * before that Clear.
 */
#include "apiserver/service/type_cache.h"

namespace wxnotice::apiserver::service {

void TypeCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  ++generation_;
}

void TypeCache::Keep(Key key, const Entry& answer, Clock::time_point asked, uint64_t generation) {
  if (!Enabled()) return;
  std::lock_guard lock(mu_);
  if (generation != generation_) return;  // the answer may predate the change
  // A new key at the cap empties the whole map; replacing a key already kept never does.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key), Kept{answer, asked});
}

}  // namespace wxnotice::apiserver::service
