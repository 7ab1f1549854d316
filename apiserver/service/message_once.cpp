// POST /notice/message with an Idempotency-Key: the message and the key's
// first answer are stored in one transaction, so that a repeat finds both
// or neither.
#include "apiserver/dao/operations.h"
#include "apiserver/dao/server_error.h"
#include "apiserver/service/posts.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::service {

using model::http::MessageReq;
using model::http::MessageResp;
using pkg::util::Error;
using pkg::util::Result;

namespace {

// nullopt: nothing decided, the key must be claimed again.
using Decision = Result<std::optional<RecordedAnswer>>;

// One attempt on one connection. The pool may run it twice (a dropped
// connection before anything reached the server), so errors are logged by
// the caller of the last attempt, once.
class KeyedInsert {
 public:
  KeyedInsert(const cctz::time_zone& zone, const MessageReq& req, const RequestKey& key,
              const AnswerRenderer& render)
      : zone_(zone), req_(req), key_(key), render_(render) {}

  Decision operator()(dao::Connection& conn) {
    unlogged_ = false;
    if (auto err = conn.Begin()) return Failed(*err);
    // The unique index decides: a second request of the key waits here
    // until the first one's transaction ends, then finds its row or, when
    // it rolled back, takes its place.
    auto claimed = ClaimKey(conn, req_.SysName, key_.key, key_.request_sha256);
    if (!claimed) {
      conn.RollbackOrBreak();
      // Waiters of a key whose holder rolled back may deadlock each other.
      if (dao::IsDeadlock(claimed.Err())) return std::optional<RecordedAnswer>();
      return Failed(claimed.Err());
    }
    if (*claimed == 0) {
      conn.RollbackOrBreak();
      return FirstAnswer(conn);
    }
    auto answer = Store(conn, *claimed);
    if (answer) {
      if (auto err = conn.Commit()) answer = Failed(*err);
    }
    if (!answer) {
      conn.RollbackOrBreak();
      return answer.Err();
    }
    return std::optional<RecordedAnswer>(std::move(*answer));
  }

  // Whether the last attempt's error is still to be logged.
  bool MustLog() const { return unlogged_; }

 private:
  Error Failed(const Error& cause) {
    unlogged_ = true;
    return Error("InsertMessage{idempotency key}", cause);
  }

  // Inside the transaction that claimed the key's row key_id: the message
  // and its answer. The type lookup logs its own failures.
  Result<RecordedAnswer> Store(dao::Connection& conn, int64_t key_id) {
    auto type = FirstTypeOf(conn, req_);
    if (!type) return type.Err();
    auto message = NewMessage(req_, *type, zone_);
    if (!message) return message.Err();
    auto inserted = dao::Insert(conn, zone_, model::Message::kTable, *message);
    if (!inserted) {
      unlogged_ = true;
      return Error("InsertMessage{insert msg}==%v", inserted.Err());
    }
    RecordedAnswer answer = render_(MessageResp{message->ID});
    if (auto err = RecordAnswer(conn, key_id, answer, message->ID)) return Failed(*err);
    return answer;
  }

  // The answer of the request that committed the key first.
  Decision FirstAnswer(dao::Connection& conn) {
    auto found = FindKey(conn, req_.SysName, key_.key);
    if (!found) return Failed(found.Err());
    if (!*found) return std::optional<RecordedAnswer>();  // removed meanwhile
    const StoredKey& stored = **found;
    if (stored.expired) {
      // Not removed by the cleanup yet: the key is free again.
      if (auto dropped = DropExpiredKey(conn, stored.id); !dropped) return Failed(dropped.Err());
      return std::optional<RecordedAnswer>();
    }
    // Not logged: the request is at fault, not the service.
    if (stored.request_sha256 != key_.request_sha256) {
      return Error(kKeyReused, pkg::util::ErrorCode::kFailedPrecondition);
    }
    return std::optional<RecordedAnswer>(stored.answer);
  }

  const cctz::time_zone& zone_;
  const MessageReq& req_;
  const RequestKey& key_;
  const AnswerRenderer& render_;
  bool unlogged_ = false;
};

}  // namespace

Result<RecordedAnswer> Posts::InsertMessageOnce(const MessageReq& req, const RequestKey& key,
                                             const AnswerRenderer& render) const {
  KeyedInsert insert(db_.DB->Zone(), req, key, render);
  // A deadlock among waiters, or an expired row dropped, needs another
  // claim; a few rounds settle any realistic contention.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    auto decided = db_.DB->Run([&](dao::Connection& conn) { return insert(conn); });
    if (!decided) {
      if (insert.MustLog()) pkg::log::Errorf("%v", decided.Err());
      return decided.Err();
    }
    if (*decided) return std::move(**decided);
  }
  Error err("InsertMessage{idempotency key}: the key stayed contended; try again");
  pkg::log::Errorf("%v", err);
  return err;
}

}  // namespace wxnotice::apiserver::service
