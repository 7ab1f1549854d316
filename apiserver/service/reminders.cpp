/*
 * Builds the reminder job's component with its instance id fixed at construction, and forwards
 * operators' retry and cancel requests to the store functions on the same database pool.
 */
#include "apiserver/service/reminders.h"

#include <unistd.h>

#include "apiserver/service/operator_actions.h"

namespace wxnotice::apiserver::service {
namespace {

std::string DefaultInstanceID() {
  char host[256] = {};
  // The call is given one byte less than the buffer, so the zeroed last byte keeps a truncated
  // name terminated; on failure the host part is empty, leaving ":<pid>".
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(getpid());
}

}  // namespace

Reminders::Reminders(const dao::Dao& db, const config::JobConfig& job, const MessageTypes& types,
                     const middleware::notice::OfficialAccount& account, JobMetrics* metrics)
    : db_(db),
      job_(job),
      types_(types),
      account_(account),
      metrics_(metrics),
      instance_id_((job.InstanceID.empty() ? DefaultInstanceID() : job.InstanceID).substr(0, 120)) {}

pkg::util::Result<bool> Reminders::RequestRetry(int64_t message_id, const std::string& openid,
                                                int64_t push_no) const {
  return service::RequestRetry(*db_.DB, message_id, openid, push_no);
}

pkg::util::Result<bool> Reminders::CancelMessage(int64_t message_id) const {
  return service::CancelMessage(*db_.DB, message_id);
}

}  // namespace wxnotice::apiserver::service
