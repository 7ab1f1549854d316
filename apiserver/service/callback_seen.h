#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apiserver/dao/pool.h"
#include "pkg/util/error.h"

// The rows of table wx_callback_seen: the callbacks already handled, by
// what identifies their message and by the signature of their query.
namespace wxnotice::apiserver::service {

// What a callback's claim found.
struct SeenCallback {
  enum class Kind {
    kFirst,     // no earlier row: this request handles the message (row id)
    kRepeat,    // the message was handled or is being handled (reply, if done)
    kReplayed,  // the query's signature came before with another message
  };
  Kind kind = Kind::kFirst;
  int64_t id = 0;
  std::optional<std::string> reply;  // kRepeat: the first one's reply text, once written
};

// Inserts the row of a callback, its reply still NULL. The unique keys on
// message_key and signature_key decide between instances.
pkg::util::Result<SeenCallback> ClaimCallback(dao::Pool& pool, const std::string& message_key,
                                              const std::string& signature_key);

// The state of an earlier claim of message_key (kRepeat, reply when
// written), or kFirst with id 0 when its row has gone.
pkg::util::Result<SeenCallback> FindCallback(dao::Pool& pool, const std::string& message_key);

// Writes the reply text of the claimed row.
pkg::util::MaybeError RecordCallbackReply(dao::Pool& pool, int64_t id, const std::string& reply);

// Removes the claimed row: the message got no reply, so a repeat of it is
// handled afresh.
pkg::util::MaybeError ForgetCallback(dao::Pool& pool, int64_t id);

// Removes up to limit rows older than keep_seconds, oldest first; returns
// how many.
pkg::util::Result<int64_t> DeleteOldCallbacks(dao::Pool& pool, int64_t keep_seconds, int64_t limit);

}  // namespace wxnotice::apiserver::service
