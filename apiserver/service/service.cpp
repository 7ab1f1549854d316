/*
 * Constructs the service object from the database, the configuration and the platform client. From
 * the configuration it derives the instance id, the type cache's age and the message batcher. It
 * also logs at start-up which callback features the wx settings leave off.
 */
#include "apiserver/service/service.h"

#include <unistd.h>

#include <chrono>

#include "middleware/notice/callback_crypto.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::service {
namespace {

std::string DefaultInstanceID() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(getpid());
}

std::chrono::seconds TypeCacheAge(const config::Config& conf) {
  // A negative type_cache_seconds is held at 0, as is a configuration without a db table.
  return std::chrono::seconds(conf.DB ? std::max<int64_t>(conf.DB->TypeCacheSeconds, 0) : 0);
}

// Posts waiting to be stored are admitted by the age of the oldest; their
// number is bounded only as the database lane's queue is, against memory.
size_t BatchQueueLimit(const config::Config& conf) {
  return static_cast<size_t>(config::DatabaseQueueLimit(conf.Http, conf.DB ? conf.DB->Active : 0));
}

MessageBatcher::StatementObserver BatchObserver(JobMetrics* metrics) {
  if (!metrics) return nullptr;
  // Without metrics the batcher gets no observer; otherwise each statement's row count goes to
  // PostBatch.
  return [metrics](size_t rows) { metrics->PostBatch(rows); };
}

}  // namespace

// The instance id is derived as in the reminder component: the configured id or host:pid, cut to
// 120 characters.
Service::Service(dao::Dao db, const config::Config& conf,
                 const middleware::notice::OfficialAccount& acc, JobMetrics* metrics)
    : DB(std::move(db)),
      Con(&conf),
      Acc(&acc),
      metrics_(metrics),
      instance_id_((conf.Job.InstanceID.empty() ? DefaultInstanceID() : conf.Job.InstanceID).substr(0, 120)),
      type_cache_(TypeCacheAge(conf)),
      batcher_(DB.DB ? std::make_unique<MessageBatcher>(*DB.DB, BatchQueueLimit(conf), BatchObserver(metrics))
                     : nullptr) {}

void LogCallbackReadiness(const config::Config& conf) {
  // A missing wx table reads as default settings, so both checks still run and log.
  const config::WxConfig wx = conf.Wx.value_or(config::WxConfig{});
  if (wx.Token.empty()) {
    pkg::log::Infof("callbacks on /wx are refused until wx.token is set");
  }
  if (!middleware::notice::DecodeAESKey(wx.EncodingAESKey)) {
    pkg::log::Infof("wx.encoding_aes_key is not 43 Base64 characters: encrypted replies are refused");
  }
}

}  // namespace wxnotice::apiserver::service
