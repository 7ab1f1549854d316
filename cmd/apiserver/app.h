#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <prometheus/registry.h>

#include "apiserver/admin/site.h"
#include "apiserver/config/config.h"
#include "apiserver/dao/dao.h"
#include "apiserver/dao/system_names.h"
#include "apiserver/handlers/access.h"
#include "apiserver/handlers/health.h"
#include "apiserver/handlers/metrics.h"
#include "apiserver/server/engine.h"
#include "apiserver/server/listener.h"
#include "apiserver/service/callback.h"
#include "apiserver/service/key_cleanup.h"
#include "apiserver/service/message_types.h"
#include "apiserver/service/metrics.h"
#include "apiserver/service/operator_sessions.h"
#include "apiserver/service/operator_views.h"
#include "apiserver/service/posts.h"
#include "apiserver/service/reminders.h"
#include "middleware/notice/client.h"
#include "middleware/notice/metrics.h"
#include "pkg/log/log.h"
#include "pkg/util/error.h"
#include "pkg/util/scheduler.h"

namespace wxnotice::cmd {

struct AppOptions {
  std::string conf_path;
  pkg::log::Flags log_flags;
  std::string version;
};

// The running service: every part, started in the order they depend on
// each other (configuration, log, database pool, platform client, the
// service's areas, scheduler, idempotency cleanup, operators' pages, HTTP engine, listener)
// and stopped in reverse.
class App {
 public:
  // Starts every part. On failure the parts already started are stopped in
  // reverse and the error that stopped start-up is returned.
  static pkg::util::Result<std::unique_ptr<App>> Start(const AppOptions& options);
  // Stops whatever runs, in reverse order of starting.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const apiserver::config::Config& Conf() const { return conf_; }

  // Starts a graceful stop: readiness turns false, the listener accepts no
  // more and closes idle connections, the reminder run under way starts no
  // further send. Returns at once.
  void BeginDrain();
  // Waits for what the drain lets finish; false when `until` came first.
  // May be called again after a false.
  bool WaitDrained(std::chrono::steady_clock::time_point until);
  // What the drain found at its start ("3 connections, 1 reminder run").
  std::string DrainedSummary() const;
  // What is still busy now.
  std::string BusySummary() const;

 private:
  App() = default;
  pkg::util::MaybeError StartParts(const AppOptions& options);
  void StopParts();

  apiserver::config::Config conf_;
  apiserver::handlers::AccessTokens access_;
  bool log_started_ = false;
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<apiserver::handlers::Exposition> exposition_;
  std::unique_ptr<middleware::notice::PlatformMetrics> platform_metrics_;
  std::unique_ptr<apiserver::service::JobMetrics> job_metrics_;
  apiserver::dao::Dao db_;
  std::unique_ptr<apiserver::dao::SystemNames> system_names_;  // with [[api.tokens]]
  std::unique_ptr<middleware::notice::OfficialAccount> account_;
  // The service's areas ("service" in the start and stop lines).
  std::unique_ptr<apiserver::service::MessageTypes> message_types_;
  std::unique_ptr<apiserver::service::Posts> posts_;
  std::unique_ptr<apiserver::service::Reminders> reminders_;
  std::unique_ptr<apiserver::service::Callback> callback_;
  std::unique_ptr<apiserver::service::OperatorViews> operator_views_;        // with [admin] token
  std::unique_ptr<apiserver::service::OperatorSessions> operator_sessions_;  // with [admin] token
  std::unique_ptr<pkg::util::PeriodicScheduler> scheduler_;
  std::unique_ptr<apiserver::service::KeyCleanup> key_cleanup_;
  std::unique_ptr<apiserver::handlers::DatabaseProbe> probe_;
  std::unique_ptr<apiserver::handlers::Readiness> readiness_;
  std::unique_ptr<apiserver::admin::Site> admin_site_;  // with [admin] token
  std::unique_ptr<apiserver::server::Engine> engine_;
  std::unique_ptr<apiserver::server::Engine> ops_engine_;  // with a separate admin listener
  std::unique_ptr<apiserver::server::Listener> listener_;
  std::unique_ptr<apiserver::server::Listener> ops_listener_;

  size_t drained_connections_ = 0;
  size_t drained_runs_ = 0;
  bool main_drained_ = false;
};

}  // namespace wxnotice::cmd
