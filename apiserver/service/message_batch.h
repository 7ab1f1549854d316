#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "apiserver/dao/pool.h"
#include "apiserver/model/message.h"
#include "pkg/util/error.h"

namespace wxnotice::apiserver::service {

// Stores posted messages on threads of its own, coalescing the posts that
// wait while others are being stored: each is made ready (its type looked
// up), then they go to the database together as one multi-row insert,
// committed at once, and each post learns its own row's id only after that
// commit. A batch that the server refuses is
// stored again row by row, so that one bad row fails only its own post and
// every post gets the outcome it would have got alone.
class MessageBatcher {
 public:
  // The stored message (its id, created_at and updated_at set), else the
  // error: the Prepare's when `prepared` is false, otherwise the database's,
  // neither wrapped nor logged, of the code "abandoned" when `wanted` said
  // no before the message was sent.
  using Done = std::function<void(pkg::util::Result<model::Message> stored, bool prepared)>;

  // Told the rows of each insert statement sent.
  using StatementObserver = std::function<void(size_t rows)>;

  // At most max_queued posts wait (a memory guard); `threads` batches go to
  // the database at once.
  MessageBatcher(dao::Pool& pool, size_t max_queued, StatementObserver observe = nullptr,
                 size_t threads = 2);
  // Stores what is queued, then ends.
  ~MessageBatcher();
  MessageBatcher(const MessageBatcher&) = delete;
  MessageBatcher& operator=(const MessageBatcher&) = delete;

  // Makes the message to store, on a batcher thread; its error is the post's.
  using Prepare = std::function<pkg::util::Result<model::Message>()>;

  // Queues a post; done is called once, from a batcher thread, with the
  // outcome. Nothing is stored once `wanted` says no. False (done dropped
  // uncalled) when max_queued posts wait already, or when the oldest waiting
  // post has waited longer than the pool's acquire limit.
  bool Submit(Prepare prepare, dao::StillWanted wanted, Done done);

  // The most rows of one statement, and of their values' bytes: far below
  // the server's packet limit, whose breach would end the session.
  static constexpr size_t kMaxRows = 64;
  static constexpr size_t kMaxBytes = 4 << 20;

 private:
  struct Post {
    Post(Prepare p, dao::StillWanted w, Done d)
        : prepare(std::move(p)), wanted(std::move(w)), done(std::move(d)) {}
    Prepare prepare;
    dao::StillWanted wanted;
    Done done;
    model::Message message;
    pkg::util::MaybeError err;
    bool prepared = false;
    std::chrono::steady_clock::time_point queued = std::chrono::steady_clock::now();
  };

  void Work(std::stop_token stop);
  // The posts of the next batch, off the queue. Under mu_.
  std::vector<Post> TakeBatch();
  // Fails the posts that waited longer than a request may wait for a
  // connection, as the pool fails such a request.
  void RefuseStale(std::vector<Post>& batch) const;
  // Makes each post's message; a failed one gets its error. Once the
  // database cannot be used, every post left gets that error, returned.
  static std::optional<pkg::util::Error> PrepareAll(std::vector<Post>& batch);
  // Stores the prepared posts, as few statements as the limits allow.
  // Returns the error that said the database cannot be used now, if any.
  std::optional<pkg::util::Error> Store(std::vector<Post>& batch);
  // Stores posts with one statement, else one by one; sets their outcome.
  std::optional<pkg::util::Error> StoreRows(std::span<Post* const> posts);
  // Calls each post's done with its outcome.
  static void Answer(std::vector<Post>& posts);
  // Answers every waiting post with the error of an unusable database.
  void RefuseWaiting(const pkg::util::Error& unavailable);

  dao::Pool& pool_;
  const size_t max_queued_;
  const StatementObserver observe_;
  std::mutex mu_;
  std::condition_variable_any posted_;
  std::deque<Post> queue_;
  std::vector<std::jthread> threads_;  // last: they stop before the rest goes
};

}  // namespace wxnotice::apiserver::service
