// The reminder job: at each firing, claim the due messages, send each to
// its recipients and record the attempts and the pushes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "apiserver/dao/server_error.h"
#include "apiserver/service/delivery_store.h"
#include "apiserver/service/reminder_rules.h"
#include "apiserver/service/reminders.h"
#include "apiserver/service/retry_store.h"
#include "apiserver/service/run_store.h"
#include "apiserver/service/send_class.h"
#include "pkg/log/log.h"
#include "pkg/util/json.h"
#include "pkg/util/scheduler.h"

namespace wxnotice::apiserver::service {

using model::Message;
using model::MessageType;
using pkg::util::Error;
using pkg::util::MaybeError;
using pkg::util::Result;

namespace {

using Clock = std::chrono::steady_clock;

// Rows a statement moves on to their next check: short transactions.
constexpr int64_t kAdvanceBatch = 1000;

// A claim waiting for a lapse asks a moment after it, so that the
// database's clock has surely passed it.
constexpr auto kAfterLapse = std::chrono::milliseconds(50);
// A claim that lost every try to other instances is made again after this.
constexpr auto kAfterLostClaim = std::chrono::milliseconds(200);

// One message of a run and what its recipients came to.
struct Pending {
  Message row;
  nlohmann::json doc;
  int64_t push_no = 0;
  size_t recipients = 0;
  std::atomic<size_t> remaining{0};  // recipients still to be attempted in this run
  std::atomic<bool> complete{true};  // every recipient sent, or failed for good
  int64_t retry_action = 0;  // an operator's retry of one recipient: records no push
  std::string claim;         // the claim that holds the message
};

struct Task {
  Pending* message;
  std::string openid;
  int64_t attempts;  // before this one
};

// The recipients of a message, each once, in their order; none when the
// target list does not read.
std::optional<std::vector<std::string>> Recipients(const Message& row) {
  try {
    auto list = pkg::util::ParseJsonDocument(row.Target);
    std::vector<std::string> targets;
    if (!list.is_null()) targets = list.get<std::vector<std::string>>();
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& to : targets) {
      if (seen.insert(to).second) unique.push_back(std::move(to));
    }
    return unique;
  } catch (const std::exception& e) {
    pkg::log::Errorf("%v", Error("SendMessage{json unmarshal error of targets}=%v", Error(e.what())));
    return std::nullopt;
  }
}

std::optional<nlohmann::json> Content(const Message& row) {
  try {
    auto doc = pkg::util::ParseJsonDocument(row.MsgContent);
    if (!doc.is_object()) throw std::invalid_argument("the content is not a JSON object");
    return doc;
  } catch (const std::exception& e) {
    pkg::log::Errorf("%v", Error("SendMessage{json unmarshal error of data}=", Error(e.what())));
    return std::nullopt;
  }
}

// The platform's msgid in an accepted answer, as text.
std::string MsgID(const std::string& answer) {
  try {
    auto doc = pkg::util::ParseJsonDocument(answer);
    auto it = doc.find("msgid");
    if (it == doc.end()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

// The sends of one run: the operators' retries it claimed, and the due
// messages it claims a batch at a time as its workers free up, their
// recipients shared by [job] concurrency workers. Its claims are renewed
// while it lives. A worker starts no send once the run is halted: stop
// requested, budget spent, quota used up, no token, or the database unable
// to take a record.
class DeliveryRun {
 public:
  DeliveryRun(Reminders& reminders, std::string token, std::stop_token stop, Slice slice, OnConflict on_conflict)
      : reminders_(reminders),
        job_(reminders.job_),
        token_(std::move(token)),
        stop_(std::move(stop)),
        deadline_(Clock::now() + std::chrono::seconds(std::max<int64_t>(job_.RunBudget, 1))),
        slice_(slice),
        on_conflict_(std::move(on_conflict)) {}

  // False when the first claim failed: the run could not look for work.
  bool Run(std::vector<RetryRequest> retries) {
    PlanRetries(std::move(retries));
    {
      std::lock_guard lock(mu_);
      if (!ClaimMore(true)) return false;
      while (tasks_.empty() && claims_left_ && !Halted() && Clock::now() >= claim_at_) ClaimMore(false);
      // Nothing lined up, and no lapse of a dead run's claims to wait for.
      if (tasks_.empty() && (!claims_left_ || Halted())) return true;
    }
    if (auto err = reminders_.account_.PrepareToken()) {
      pkg::log::Errorf("%v", Error("SendMessage{no access token: this run sends no more}==%v", *err));
      return true;
    }
    std::jthread renewal([this](std::stop_token done) { RenewWhileRunning(done); });
    {
      std::vector<std::jthread> workers;
      for (int64_t i = 0; i < std::max<int64_t>(job_.Concurrency, 1); ++i) workers.emplace_back([this] { Work(); });
    }
    size_t left = tasks_.size() - next_;
    if (left > 0 && Clock::now() >= deadline_ && !stop_.stop_requested()) {
      pkg::log::Infof("SendMessage{run budget of %ds spent: %d recipients left for a later firing}",
                      job_.RunBudget, left);
    }
    return true;
  }

  // Gives back what this run could not finish, for a later one.
  ~DeliveryRun() {
    auto released = ReleaseClaims(*reminders_.db_.DB, token_, on_conflict_);
    if (!released) pkg::log::Errorf("%v", Error("SendMessage{release claims}=", released.Err()));
    released_ += released ? *released : 0;
    if (reminders_.metrics_) reminders_.metrics_->Claims(0, 0, released_);
    if (auto retries = ReleaseRetries(*reminders_.db_.DB, token_, on_conflict_); !retries) {
      pkg::log::Errorf("%v", Error("SendMessage{release retries}=", retries.Err()));
    }
  }

  // The run's counts for its job_run row.
  void Count(RunRecord& record) const {
    record.claimed = claimed_;
    record.sent = sent_;
    record.failed = failed_;
    record.skipped = static_cast<int64_t>(tasks_.size() - next_) + waiting_;
  }

 private:
  // Lines up the operators' retries: one send each, to the recipient and
  // push of the failed record.
  void PlanRetries(std::vector<RetryRequest> retries) {
    for (auto& retry : retries) {
      auto doc = Content(retry.message);
      if (!doc) {
        if (auto err = FinishRetry(*reminders_.db_.DB, token_, retry.action_id, "failed", 0, "the message's content does not read", on_conflict_)) {
          pkg::log::Errorf("%v", Error("SendMessage{record retry}=", *err));
        }
        continue;
      }
      auto& pending = messages_.emplace_back(std::make_unique<Pending>());
      pending->row = std::move(retry.message);
      pending->doc = std::move(*doc);
      pending->push_no = retry.push_no;
      pending->recipients = 1;
      pending->retry_action = retry.action_id;
      pending->remaining = 1;
      tasks_.push_back({pending.get(), std::move(retry.openid), 0});
    }
  }

  // Claims the next batch of due messages, from this instance's slice
  // while it has any, then from all, and lines up their recipients. Called
  // with mu_ held. False when the claim failed (logged once), or on the
  // first claim when it failed for another reason than a conflict.
  bool ClaimMore(bool first) {
    std::string claim = ClaimOfRun(token_, ++claims_made_);
    Slice slice = own_slice_left_ ? slice_ : Slice{};
    auto rows = ClaimDue(*reminders_.db_.DB, claim, std::max<int64_t>(job_.Lease, 1),
                         std::max<int64_t>(job_.ClaimBatch, 1), slice, on_conflict_);
    if (!rows) {
      if (dao::IsConflict(rows.Err())) {
        // Lost every try to other instances' writes: they are busy with
        // the due messages, and so is this run, a moment later.
        claim_at_ = Clock::now() + kAfterLostClaim;
        claims_left_ = claim_at_ < deadline_;
        return true;
      }
      claims_left_ = false;
      if (first) {
        pkg::log::Errorf("%v", Error("queryMsg{query msg exec sql err}==%v", rows.Err()));
        return false;
      }
      pkg::log::Errorf("%v", Error("SendMessage{claim more messages}=", rows.Err()));
      return true;
    }
    if (rows->empty()) {
      if (slice.count > 1) {
        own_slice_left_ = false;  // the rest of the due messages, shared with the others
        return ClaimMore(first);
      }
      claims_left_ = ClaimAgainAtALapse();
      return true;
    }
    claimed_ += static_cast<int64_t>(rows->size());
    if (reminders_.metrics_) reminders_.metrics_->Claims(static_cast<int64_t>(rows->size()), 0, 0);
    pkg::log::Infof("SendMessage{query msgs===%v", *rows);
    if (!Plan(std::move(*rows), claim)) claims_left_ = false;
    return true;
  }

  // Reads each message's records and lines up the recipients to attempt.
  // False when the records cannot be read.
  bool Plan(std::vector<Message> rows, const std::string& claim) {
    std::vector<int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.ID);
    auto records = LoadDeliveries(*reminders_.db_.DB, ids);
    if (!records) {
      pkg::log::Errorf("%v", Error("SendMessage{read deliveries}=", records.Err()));
      return false;
    }
    size_t first_task = tasks_.size();
    size_t first_message = messages_.size();
    for (auto& row : rows) {
      auto doc = Content(row);
      auto targets = doc ? Recipients(row) : std::nullopt;
      if (!targets) continue;
      auto& pending = messages_.emplace_back(std::make_unique<Pending>());
      pending->row = std::move(row);
      pending->doc = std::move(*doc);
      pending->claim = claim;
      pending->push_no = pending->row.PushCount + 1;
      pending->recipients = targets->size();
      for (auto& to : *targets) {
        auto it = records->find({pending->row.ID, to, pending->push_no});
        if (it == records->end()) {
          tasks_.push_back({pending.get(), std::move(to), 0});
          continue;
        }
        const DeliveryRecord& record = it->second;
        if (record.state == "sent" || record.state == "failed") continue;
        if (record.waiting) {
          pending->complete = false;
          ++waiting_;
        } else {
          tasks_.push_back({pending.get(), std::move(to), record.attempts});
        }
      }
    }
    for (size_t i = first_task; i < tasks_.size(); ++i) ++tasks_[i].message->remaining;
    // A message whose every recipient was settled by earlier runs (its push
    // record was lost) is recorded now; one with no recipient is left as is.
    for (size_t i = first_message; i < messages_.size(); ++i) {
      Pending& pending = *messages_[i];
      if (pending.remaining == 0 && pending.complete && pending.recipients > 0) Finish(pending);
    }
    return true;
  }

  // Whether claims that a run which stopped renewing them (it died) holds
  // lapse before this run's budget is spent: then this run claims again at
  // the first lapse, so that the dead run's messages are sent in the
  // firing after its death rather than one later. Claims renewed lately
  // belong to a live run and are left to it. Called with mu_ held.
  bool ClaimAgainAtALapse() {
    auto lapse = FirstLapseOfOthers(*reminders_.db_.DB, token_);
    if (!lapse) {
      pkg::log::Errorf("%v", Error("SendMessage{look for lapsing claims}=", lapse.Err()));
      return false;
    }
    auto renewed_lately = std::chrono::milliseconds(std::max<int64_t>(job_.Lease, 1) * 800);
    if (!*lapse || **lapse >= renewed_lately) return false;
    auto at = Clock::now() + **lapse + kAfterLapse;
    if (at >= deadline_) return false;
    if (!waited_for_lapse_) {
      pkg::log::Infof("SendMessage{claims of a run that stopped renewing them lapse in %dms: claiming again then}",
                      lapse->value().count());
      waited_for_lapse_ = true;
    }
    claim_at_ = at;
    return true;
  }

  bool Halted() const {
    return halted_ || stop_.stop_requested() || Clock::now() >= deadline_;
  }

  void Halt() { halted_ = true; }

  // The next recipient to attempt, claiming more messages while fewer are
  // lined up than there are workers; none once the run is halted or
  // nothing is left.
  Task* Next() {
    std::unique_lock lock(mu_);
    size_t workers = static_cast<size_t>(std::max<int64_t>(job_.Concurrency, 1));
    for (;;) {
      if (Halted()) return nullptr;
      while (claims_left_ && tasks_.size() - next_ < workers && !Halted() && Clock::now() >= claim_at_) {
        ClaimMore(false);
      }
      if (next_ < tasks_.size()) return &tasks_[next_++];
      if (!claims_left_) return nullptr;
      lapsed_.wait_until(lock, stop_, std::min(claim_at_, deadline_), [] { return false; });
    }
  }

  void Work() {
    while (Task* task = Next()) Deliver(*task);
  }

  // Extends the run's claims every tenth of the lease, so that a long run
  // keeps them and a dead one's lapse soon.
  void RenewWhileRunning(std::stop_token done) {
    int64_t lease = std::max<int64_t>(job_.Lease, 1);
    auto every = std::chrono::milliseconds(std::max<int64_t>(lease * 100, 200));
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait_for(lock, done, every, [] { return false; });
      if (done.stop_requested()) return;
      if (auto renewed = RenewClaims(*reminders_.db_.DB, token_, lease, on_conflict_); !renewed) {
        pkg::log::Errorf("%v", Error("SendMessage{renew claims}=", renewed.Err()));
      }
    }
  }

  void Deliver(Task& task) {
    Pending& message = *task.message;
    nlohmann::json doc = message.doc;
    doc["touser"] = task.openid;
    // The platform drops a repeat of this id within its window: a send
    // whose record was lost (a crash between the two) is not delivered twice.
    doc["client_msg_id"] = std::to_string(message.row.ID) + "-" + std::to_string(message.push_no) +
                           "-" + task.openid;
    std::string text;
    try {
      pkg::util::AppendJsonDocument(text, doc);
    } catch (const std::exception& e) {
      pkg::log::Errorf("%v", Error("SendMessage{json marshal error of data}=%v", Error(e.what())));
      return Settled(message, false);
    }
    if (reminders_.metrics_) reminders_.metrics_->InFlight(+1);
    auto sent = reminders_.account_.MsgTemplate(text);
    if (reminders_.metrics_) reminders_.metrics_->InFlight(-1);
    SendClass send_class = Classify(sent);
    ++(send_class == SendClass::kSent ? sent_ : failed_);
    if (reminders_.metrics_) {
      reminders_.metrics_->Send(ClassName(send_class),
                                sent.failure == middleware::notice::ApiResult::Failure::kRefused
                                    ? std::to_string(sent.errcode)
                                    : sent.failure == middleware::notice::ApiResult::Failure::kNone ? "0" : "");
    }

    AttemptRecord attempt;
    attempt.message_id = message.row.ID;
    attempt.openid = task.openid;
    attempt.push_no = message.push_no;
    attempt.errcode = sent.failure == middleware::notice::ApiResult::Failure::kRefused ? sent.errcode : 0;
    attempt.errmsg = sent.err ? sent.err->Text() : "";
    switch (send_class) {
      case SendClass::kSent:
        pkg::log::Infof("send msg success%v", sent.answer);
        attempt.state = "sent";
        attempt.msgid = MsgID(sent.answer);
        break;
      case SendClass::kPermanent:
        pkg::log::Errorf("%v", Error("SendMessage{send message error}==%v", *sent.err));
        attempt.state = "failed";
        break;
      case SendClass::kTransient:
        pkg::log::Errorf("%v", Error("SendMessage{send message error}==%v", *sent.err));
        // An operator's retry is one attempt: its message is not claimed again.
        if (message.retry_action || task.attempts + 1 >= job_.MaxAttempts) {
          attempt.state = "failed";
        } else {
          attempt.state = "retrying";
          attempt.retry_minutes = Backoff(task.attempts + 1).count();
        }
        break;
      case SendClass::kQuota:
        reminders_.PauseForQuota();
        pkg::log::Errorf("%v", Error("SendMessage{quota used up: sends pause until the next hour}==%v", *sent.err));
        Halt();
        return Settled(message, false);
      case SendClass::kTokenUnavailable:
        if (!token_failure_logged_.exchange(true)) {
          pkg::log::Errorf("%v", Error("SendMessage{no access token: this run sends no more}==%v", *sent.err));
        }
        Halt();
        return Settled(message, false);
    }
    if (auto err = RecordAttempt(*reminders_.db_.DB, attempt, on_conflict_)) {
      // Sending on without records would send the same again later.
      pkg::log::Errorf("%v", Error("SendMessage{record delivery error}=", *err));
      Halt();
      return Settled(message, false);
    }
    if (message.retry_action) {
      if (auto err = FinishRetry(*reminders_.db_.DB, token_, message.retry_action, attempt.state, attempt.errcode, attempt.errmsg, on_conflict_)) {
        pkg::log::Errorf("%v", Error("SendMessage{record retry}=", *err));
      }
    }
    if (attempt.state == "failed") {
      pkg::log::Errorf("SendMessage{delivery failed} message %d recipient %s push %d: %s", message.row.ID,
                       task.openid, message.push_no, attempt.errmsg);
    }
    Settled(message, attempt.state != "retrying");
  }

  // One recipient of message is done with for this run.
  void Settled(Pending& message, bool final) {
    if (!final) message.complete = false;
    if (--message.remaining == 0) Finish(message);
  }

  // Records the push when every recipient is settled for good, and gives
  // the message back.
  // A message that stays pending stays claimed until the run ends, so that
  // the run does not claim it again: one push per message and run.
  void Finish(Pending& message) {
    if (message.retry_action || !message.complete) return;
    // The record that finishes a message gives its claim back.
    bool finished = false;
    if (auto err = reminders_.UpdateMessage(message.row, message.claim, &finished)) {
      pkg::log::Errorf("%v", Error("SendMessage{update message error}=%v", *err));
    } else if (finished) {
      ++released_;
    }
  }

  Reminders& reminders_;
  const config::JobConfig& job_;
  const std::string token_;  // the run's; each claim adds "/" and its number
  const std::stop_token stop_;
  const Clock::time_point deadline_;
  const Slice slice_;
  const OnConflict on_conflict_;

  std::mutex mu_;  // guards what follows, up to next_
  std::vector<std::unique_ptr<Pending>> messages_;
  std::deque<Task> tasks_;  // grows at the back: workers hold references
  size_t next_ = 0;         // tasks_ handed to workers
  int64_t claims_made_ = 0;
  int64_t claimed_ = 0;
  bool claims_left_ = true;
  bool own_slice_left_ = slice_.count > 1;
  Clock::time_point claim_at_;  // no claim before: a lapse of a dead run's claims, or a lost claim's pause
  bool waited_for_lapse_ = false;
  std::condition_variable_any lapsed_;  // only waited on, until claim_at_

  std::atomic<bool> halted_{false};
  std::atomic<bool> token_failure_logged_{false};
  std::atomic<int64_t> released_{0};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> failed_{0};
  int64_t waiting_ = 0;  // recipients whose next attempt is not due yet
};

Result<std::vector<Message>> Reminders::QueryMsg() const {
  auto rows = ReadDue(*db_.DB);
  if (!rows) {
    Error err("queryMsg{query msg exec sql err}==%v", rows.Err());
    pkg::log::Errorf("%v", err);
    return err;
  }
  return rows;
}

MaybeError Reminders::UpdateMessage(const Message& message, const std::string& claim, bool* finished) const {
  auto found = types_.FirstMsgType(message.ServiceID, message.PastureID, message.SysName);
  if (!found) return found.Err();
  const MessageType& type = *found;

  PushRecord push;
  push.message_id = message.ID;
  push.claim = claim;
  if (PushCounts(type)) {
    push.push_count = message.PushCount + 1;
    push.updated_at = pkg::util::NowMillis(db_.DB->Zone());
  }
  push.finished = FinishedAfterPush(type, message.PushCount);
  if (auto err = RecordPush(*db_.DB, push)) return Error("UpdateMessage.update=", *err);
  if (finished) *finished = push.finished;
  return std::nullopt;
}

void Reminders::SendMessage(std::stop_token stop) {
  // A run still under way keeps the next firing from sending the same
  // messages a second time.
  if (run_under_way_.exchange(true)) {
    pkg::log::Infof("SendMessage{skipped: the previous run is still under way}");
    if (metrics_) metrics_->RunSkipped();
    return;
  }
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{run_under_way_};

  if (QuotaPaused()) return;

  auto start = std::chrono::steady_clock::now();
  // Statements that lose to other instances are expected when several
  // share the work: counted, tried again, and told once per run.
  std::atomic<int64_t> conflicts{0};
  const OnConflict count_conflict = [this, &conflicts] {
    ++conflicts;
    if (metrics_) metrics_->Conflict();
  };
  struct ToldOnce {
    std::atomic<int64_t>& conflicts;
    ~ToldOnce() {
      if (conflicts > 0) {
        pkg::log::Warnf("SendMessage{%d statements lost to other instances and were tried again}",
                        conflicts.load());
      }
    }
  } told{conflicts};
  // Messages looked at early move on to when they can next be due; a
  // failure here costs time, not correctness, as the claim checks the rules.
  if (auto moved = AdvanceNextChecks(*db_.DB, kAdvanceBatch, count_conflict);
      !moved && !dao::IsConflict(moved.Err())) {
    pkg::log::Errorf("%v", Error("SendMessage{advance next checks}=", moved.Err()));
  }
  auto lapsed = CountLapsedClaims(*db_.DB);
  auto due = CountDue(*db_.DB);
  // Instances that share the work each start with a slice of their own.
  auto slice = SliceOf(*db_.DB, instance_id_);
  // The run's own mark on what it claims: this instance and its run number.
  std::string token = instance_id_ + "#" + std::to_string(++runs_);
  auto retries = ClaimRetries(*db_.DB, token, std::max<int64_t>(job_.Lease, 1), count_conflict);
  if (!retries) {
    // Lost to another instance on every try: that one sends them.
    if (!dao::IsConflict(retries.Err())) {
      pkg::log::Errorf("%v", Error("SendMessage{claim retries}=", retries.Err()));
    }
    retries = std::vector<RetryRequest>{};
  }
  if (metrics_) metrics_->Claims(0, lapsed ? *lapsed : 0, 0);
  RunRecord record{.instance = instance_id_, .due = due ? *due : 0};
  {
    DeliveryRun run(*this, token, stop, slice ? *slice : Slice{}, count_conflict);
    if (!run.Run(std::move(*retries))) {
      if (metrics_) metrics_->RunFailed(std::chrono::steady_clock::now() - start);
      return;
    }
    run.Count(record);
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (metrics_) metrics_->RunDone(static_cast<size_t>(record.claimed), took);
  record.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (auto err = RecordRun(*db_.DB, record)) pkg::log::Errorf("%v", Error("SendMessage{record run}=", *err));
}

std::unique_ptr<pkg::util::PeriodicScheduler> JobInit(Reminders& reminders, std::chrono::seconds period) {
  return std::make_unique<pkg::util::PeriodicScheduler>(
      30, period, [&reminders](std::stop_token stop) { reminders.SendMessage(stop); });
}

}  // namespace wxnotice::apiserver::service
