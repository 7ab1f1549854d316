#include "apiserver/service/message_batch.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>

#include "apiserver/dao/operations.h"

namespace wxnotice::apiserver::service {
namespace {

using pkg::util::Error;
using pkg::util::Result;

// The batch sizes used: a connection keeps each size's statement prepared,
// so a few sizes serve every load; what is left over goes in the next batch.
constexpr std::array<size_t, 12> kBatchSizes{1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64};
static_assert(kBatchSizes.back() == MessageBatcher::kMaxRows);

size_t BatchSizeFor(size_t waiting) {
  auto above = std::upper_bound(kBatchSizes.begin(), kBatchSizes.end(), waiting);
  return above == kBatchSizes.begin() ? 0 : *(above - 1);
}

size_t ValueBytes(const model::Message& message) {
  constexpr size_t kFixedColumns = 128;  // numbers, times and the system's name
  return message.MsgContent.size() + message.Target.size() + message.SysName.size() + kFixedColumns;
}

bool StillWanted(const dao::StillWanted& wanted) { return !wanted || wanted(); }

}  // namespace

MessageBatcher::MessageBatcher(dao::Pool& pool, size_t max_queued, StatementObserver observe,
                               size_t threads)
    : pool_(pool), max_queued_(std::max<size_t>(max_queued, 1)), observe_(std::move(observe)) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    threads_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

MessageBatcher::~MessageBatcher() {
  for (auto& thread : threads_) thread.request_stop();
  posted_.notify_all();
  threads_.clear();  // each stores what is queued before it ends
}

bool MessageBatcher::Submit(Prepare prepare, dao::StillWanted wanted, Done done) {
  const std::chrono::milliseconds limit = pool_.AcquireLimit();
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= max_queued_) return false;
    // Admitted by time, not by count: a burst waits its turn while the
    // queue moves, but a queue whose oldest post has waited longer than a
    // request may wait for a connection is not moving, and a new post
    // would wait as long.
    if (limit > std::chrono::milliseconds::zero() && !queue_.empty() &&
        std::chrono::steady_clock::now() - queue_.front().queued > limit) {
      return false;
    }
    queue_.emplace_back(std::move(prepare), std::move(wanted), std::move(done));
  }
  posted_.notify_one();
  return true;
}

void MessageBatcher::Work(std::stop_token stop) {
  while (true) {
    std::vector<Post> batch;
    {
      std::unique_lock lock(mu_);
      posted_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left
      batch = TakeBatch();
      // What did not fit may go at once on another thread.
      if (!queue_.empty()) posted_.notify_one();
    }
    std::optional<Error> unavailable;
    try {
      RefuseStale(batch);
      unavailable = PrepareAll(batch);
      if (!unavailable) unavailable = Store(batch);
    } catch (const std::exception& e) {
      for (Post& post : batch) post.err = Error(e.what());
    }
    Answer(batch);
    // The posts that wait would wait as long to learn the same.
    if (unavailable) RefuseWaiting(*unavailable);
  }
}

void MessageBatcher::Answer(std::vector<Post>& posts) {
  for (Post& post : posts) {
    if (post.err) {
      post.done(std::move(*post.err), post.prepared);
    } else {
      post.done(std::move(post.message), true);
    }
  }
}

void MessageBatcher::RefuseWaiting(const Error& unavailable) {
  std::vector<Post> waiting;
  {
    std::lock_guard lock(mu_);
    waiting.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  for (Post& post : waiting) {
    post.err = unavailable;
    post.prepared = true;  // the database's error, like the rest of its batch
  }
  Answer(waiting);
}

std::vector<MessageBatcher::Post> MessageBatcher::TakeBatch() {
  auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxRows));
  std::vector<Post> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
  queue_.erase(queue_.begin(), end);
  return batch;
}

void MessageBatcher::RefuseStale(std::vector<Post>& batch) const {
  const std::chrono::milliseconds limit = pool_.AcquireLimit();
  if (limit <= std::chrono::milliseconds::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  for (Post& post : batch) {
    if (now - post.queued <= limit) continue;
    post.err = dao::Pool::WaitedPast(limit);
    post.prepared = true;  // the database's error, as the pool gives it
  }
}

std::optional<Error> MessageBatcher::PrepareAll(std::vector<Post>& batch) {
  for (Post& post : batch) {
    if (post.err) continue;
    auto message = post.prepare();
    if (message) {
      post.message = std::move(*message);
      post.prepared = true;
      continue;
    }
    post.err = message.Err();
    if (!post.err->Unavailable()) continue;
    // The rest would wait as long to learn the same.
    for (Post& other : batch) {
      if (!other.err) other.err = post.err;
    }
    return post.err;
  }
  return std::nullopt;
}

std::optional<Error> MessageBatcher::Store(std::vector<Post>& batch) {
  std::optional<Error> unavailable;
  std::vector<Post*> ready;
  for (Post& post : batch) {
    if (!post.err) ready.push_back(&post);
  }
  // Statements of the sizes kept prepared, each within the byte limit.
  for (size_t start = 0; start < ready.size();) {
    size_t fit = 0;
    size_t bytes = 0;
    while (start + fit < ready.size()) {
      bytes += ValueBytes(ready[start + fit]->message);
      if (fit > 0 && bytes > kMaxBytes) break;
      ++fit;
    }
    size_t take = BatchSizeFor(fit);
    unavailable = StoreRows(std::span<Post* const>(ready).subspan(start, take));
    start += take;
    if (!unavailable) continue;
    // The rest would wait as long again on another connection to learn
    // the same, past what their clients wait for.
    for (Post* post : std::span<Post* const>(ready).subspan(start)) post->err = unavailable;
    break;
  }
  return unavailable;
}

std::optional<Error> MessageBatcher::StoreRows(std::span<Post* const> posts) {
  const cctz::time_zone& zone = pool_.Zone();
  std::vector<Post*> sent;
  // false: the server refused the rows and the session goes on, so each
  // row is worth a try of its own.
  auto stored = pool_.Run([&](dao::Connection& conn) -> Result<bool> {
    sent.clear();
    std::vector<model::Message*> rows;
    for (Post* post : posts) {
      post->err.reset();
      if (!StillWanted(post->wanted)) {
        post->err = dao::AbandonedError();
        continue;
      }
      sent.push_back(post);
      rows.push_back(&post->message);
    }
    if (rows.empty()) return true;
    auto err = dao::InsertAll<model::Message>(conn, zone, model::Message::kTable, rows);
    if (!err) {
      if (observe_) observe_(rows.size());
      return true;
    }
    if (rows.size() > 1 && !conn.Broken()) return false;
    return *err;
  });
  if (!stored) {
    for (Post* post : posts) {
      if (!post->err) post->err = stored.Err();
    }
    if (stored.Err().Unavailable()) return stored.Err();
    return std::nullopt;
  }
  if (*stored) return std::nullopt;
  for (size_t i = 0; i < sent.size(); ++i) {
    auto inserted = dao::Insert(pool_, sent[i]->message, sent[i]->wanted);
    if (inserted) {
      if (observe_) observe_(1);
      continue;
    }
    sent[i]->err = inserted.Err();
    if (!inserted.Err().Unavailable()) continue;
    for (Post* post : std::span<Post* const>(sent).subspan(i + 1)) post->err = inserted.Err();
    return inserted.Err();
  }
  return std::nullopt;
}

}  // namespace wxnotice::apiserver::service
