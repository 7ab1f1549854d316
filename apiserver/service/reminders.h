#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "apiserver/config/config.h"
#include "apiserver/dao/dao.h"
#include "apiserver/model/message.h"
#include "apiserver/service/message_types.h"
#include "apiserver/service/metrics.h"
#include "middleware/notice/client.h"
#include "pkg/util/error.h"
#include "pkg/util/scheduler.h"

namespace wxnotice::apiserver::service {

// The reminder job: the only code that claims and finishes messages and
// writes delivery, job_run, job_pause and the operators' retries in
// operator_action.
class Reminders {
 public:
  // db, job, types and account outlive the component (and so do the metrics,
  // when given). An empty job.InstanceID is "<host name>:<process id>".
  Reminders(const dao::Dao& db, const config::JobConfig& job, const MessageTypes& types,
            const middleware::notice::OfficialAccount& account, JobMetrics* metrics = nullptr);
  Reminders(const Reminders&) = delete;
  Reminders& operator=(const Reminders&) = delete;

  // One run of the reminder job: claims the due messages, sends each to
  // every recipient not yet sent this push (up to [job] concurrency sends
  // at once), records every attempt per recipient, and records a push once
  // each of its recipients was sent or failed for good. Failures are
  // logged. A run that finds the previous one still under way does
  // nothing. Once stop is requested, or the run budget is spent, no further
  // send starts; the sends in flight are recorded and the rest is released
  // for a later firing.
  void SendMessage(std::stop_token stop = {});

  // The pending messages that are due now by the database's clock, once
  // for each type row that makes them due. Errors are logged.
  pkg::util::Result<std::vector<model::Message>> QueryMsg() const;

  // Records one push of message (as selected) by the rule of its first
  // type: finished, or counted and stamped. A record that finishes the
  // message gives back `claim` in the same statement when it holds the
  // message, and says so in `finished`. Errors: the lookup's,
  // kNoMessageType, "UpdateMessage.update=: ..."; the caller logs them.
  pkg::util::MaybeError UpdateMessage(const model::Message& message, const std::string& claim = "",
                                      bool* finished = nullptr) const;

  // An operator's retry of one recipient's failed push, sent by the next
  // run. False when there is no such failed record or a retry of it is
  // pending. Errors are wrapped "retry".
  pkg::util::Result<bool> RequestRetry(int64_t message_id, const std::string& openid, int64_t push_no) const;
  // An operator's cancel: finishes a pending message without further
  // sends. False when it is not pending, or a run holds it now. Errors are
  // wrapped "cancel".
  pkg::util::Result<bool> CancelMessage(int64_t message_id) const;

  // The id that marks this instance's claims.
  const std::string& InstanceID() const { return instance_id_; }

 private:
  friend class DeliveryRun;  // one run's sends, in job.cpp

  // After errcode 45009: no send of this instance starts until the next
  // hour, and the pause is written for every other instance (job_pause).
  void PauseForQuota();
  // Whether this run must not send: this instance's own quota pause or
  // another's holds. Sets the quota gauge and logs the pause.
  bool QuotaPaused();

  const dao::Dao& db_;
  const config::JobConfig& job_;
  const MessageTypes& types_;
  const middleware::notice::OfficialAccount& account_;
  JobMetrics* const metrics_;
  const std::string instance_id_;
  std::atomic<bool> run_under_way_{false};
  std::atomic<int64_t> runs_{0};
  // Until then (the service's clock, in ms since the epoch) no send starts:
  // the platform's daily quota is used up. Kept besides job_pause, so that
  // the instance that met the quota pauses even when it cannot write that.
  std::atomic<int64_t> paused_until_ms_{0};
};

// Starts the reminder job: reminders.SendMessage at second 30 of every
// minute and every period from there, until the scheduler is stopped.
std::unique_ptr<pkg::util::PeriodicScheduler> JobInit(Reminders& reminders, std::chrono::seconds period);

}  // namespace wxnotice::apiserver::service
