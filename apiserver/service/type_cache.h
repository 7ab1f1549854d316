#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "apiserver/model/message_type.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::service {

// The first message type of each key triple (service_id, pasture_id,
// sys_name) that posts asked for, kept for at most max_age so that a type
// changed by another instance, or directly in the database, is seen within
// that time. A lookup that found no type is kept too. Thread-safe.
class TypeCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The kept answer of a lookup: the first type, or none.
  using Entry = std::optional<model::MessageType>;

  // max_age <= 0 keeps nothing.
  explicit TypeCache(Clock::duration max_age) : max_age_(max_age) {}

  bool Enabled() const { return max_age_ > Clock::duration::zero(); }

  // The answer for the keys, looked up by `lookup` (a Result<Entry>) when
  // none younger than max_age is kept. A failed lookup is not kept.
  template <class Lookup>
  pkg::util::Result<Entry> Get(int64_t service_id, int64_t pasture_id, const std::string& sys_name,
                               Lookup&& lookup) {
    Key key{service_id, pasture_id, sys_name};
    const Clock::time_point asked = Clock::now();
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && asked - it->second.taken < max_age_) return it->second.answer;
      generation = generation_;
    }
    pkg::util::Result<Entry> found = lookup();
    if (found) Keep(std::move(key), *found, asked, generation);
    return found;
  }

  // Forgets every kept answer: this service changed a type.
  void Clear();

 private:
  using Key = std::tuple<int64_t, int64_t, std::string>;
  struct Kept {
    Entry answer;
    Clock::time_point taken;  // when the lookup was asked: the age counts from there
  };
  // Keeps answer unless a Clear came after the lookup began.
  void Keep(Key key, const Entry& answer, Clock::time_point asked, uint64_t generation);

  // Enough for every type of a large deployment; past it the cache starts over.
  static constexpr size_t kMaxEntries = 10000;

  const Clock::duration max_age_;
  std::mutex mu_;
  std::map<Key, Kept, std::less<>> entries_;
  uint64_t generation_ = 0;  // counts the Clears
};

}  // namespace wxnotice::apiserver::service
