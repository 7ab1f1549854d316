#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apiserver/dao/pool.h"
#include "apiserver/model/message.h"
#include "apiserver/service/conflict_write.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

// The storage side of the reminder job's claims and delivery records.
namespace wxnotice::apiserver::service {

// The due rules (reminder_rules.h), evaluated by the database against its
// own clock: the join of a message m with its type mt, the rule of one
// type (kDueRule) and the whole condition of a due message (kDueWhere). A
// message claimed by a run whose lease has not run out is
// not due. Only messages whose next check has come are looked at: the
// database keeps that instant a lower bound of the rules' (db/schema.sql).
extern const std::string kDueJoin;
extern const std::string kDueRule;
extern const std::string kDueWhere;

// Which of the due messages a claim prefers: those whose id's CRC-32
// modulo `count` is `index` (instance `index` of `count` that share the
// work), or any when count is 1. Not the id itself: a Galera node hands
// out ids in steps of the cluster's size, so that every message posted
// through one node would have the same id modulo 3.
struct Slice {
  int64_t count = 1;
  int64_t index = 0;
};

// The statements of a claim, as they are sent: the read of the due
// messages' ids (placeholders: with a slice its count and index, then the
// limit), and the update that takes `ids` of them (the claim's token, the
// lease in seconds, then the ids); and of moving next checks on (the
// limit).
std::string CandidatesStatement(bool sliced);
// A claim takes at most this many messages, whatever its limit.
inline constexpr int64_t kMaxClaimBatch = 10000;
std::string ClaimStatement(int64_t ids);
std::string AdvanceStatement();

// Moves the next check of the pending, unclaimed messages that were looked
// at but are not due to the earliest instant their types could make them
// due, `batch` rows a statement. Returns how many moved.
pkg::util::Result<int64_t> AdvanceNextChecks(dao::Pool& pool, int64_t batch,
                                             const OnConflict& on_conflict = {});

// Claims at most `limit` due messages of the slice for `claim` until
// lease_seconds from the database's now, and returns them. One statement:
// two runs, of this instance or another, never both hold a message.
pkg::util::Result<std::vector<model::Message>> ClaimDue(dao::Pool& pool, const std::string& claim,
                                                        int64_t lease_seconds, int64_t limit,
                                                        Slice slice = {},
                                                        const OnConflict& on_conflict = {});

// One push of a message as its type records it: the new push count and
// stamp (when the type counts pushes), finished or not. A message that
// stays pending gets its next check from the new values.
struct PushRecord {
  int64_t message_id = 0;
  std::string claim;  // given back in the same statement when it holds a message that finishes
  std::optional<int64_t> push_count;
  bool finished = false;
  std::optional<pkg::util::Time> updated_at;
};
pkg::util::MaybeError RecordPush(dao::Pool& pool, const PushRecord& push,
                                 const OnConflict& on_conflict = {});
// Pending messages whose claim has lapsed (their run died): taken over by
// the next claim when due.
pkg::util::Result<int64_t> CountLapsedClaims(dao::Pool& pool);
// The claims of a run are its token, "/" and the claim's number: one run
// gives back or renews all of them at once.
std::string ClaimOfRun(const std::string& run, int64_t number);
// How long until the first claim lapses that another run than `run`
// holds on a pending message whose check has come; nullopt when there is
// none.
pkg::util::Result<std::optional<std::chrono::milliseconds>> FirstLapseOfOthers(dao::Pool& pool,
                                                                               const std::string& run);
// Gives up all claims of a run.
pkg::util::Result<int64_t> ReleaseClaims(dao::Pool& pool, const std::string& run,
                                         const OnConflict& on_conflict = {});
// Extends every claim of a live run to lease_seconds from now.
pkg::util::Result<int64_t> RenewClaims(dao::Pool& pool, const std::string& run, int64_t lease_seconds,
                                       const OnConflict& on_conflict = {});

// A recipient's record of one push of a message.
struct DeliveryRecord {
  std::string state;     // "sent", "failed" or "retrying"
  int64_t attempts = 0;
  bool waiting = false;  // retrying, and its next attempt is not due yet
};
// (message id, openid, push number)
using DeliveryKey = std::tuple<int64_t, std::string, int64_t>;

// The records of the messages' pushes.
pkg::util::Result<std::map<DeliveryKey, DeliveryRecord>> LoadDeliveries(
    dao::Pool& pool, const std::vector<int64_t>& message_ids);

// One attempt's outcome, written over the recipient's record.
struct AttemptRecord {
  int64_t message_id = 0;
  std::string openid;
  int64_t push_no = 0;
  std::string state;          // "sent", "failed" or "retrying"
  int64_t errcode = 0;        // 0: none (stored as NULL)
  std::string errmsg;
  std::string msgid;          // the platform's, when sent
  int64_t retry_minutes = 0;  // with "retrying": the wait before the next attempt
};
pkg::util::MaybeError RecordAttempt(dao::Pool& pool, const AttemptRecord& attempt,
                                    const OnConflict& on_conflict = {});

}  // namespace wxnotice::apiserver::service
