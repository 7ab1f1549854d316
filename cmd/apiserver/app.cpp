/*
 * Builds the running service from its configuration and takes it down again. Start makes an empty
 * App, and StartParts then builds each part in the order they depend on each other, storing each
 * part in a member as soon as it exists. Any failure returns early, and the App's destructor runs
 * StopParts. StopParts resets only the members that were filled, and resets each part before what
 * it uses. A graceful stop is a separate sequence: BeginDrain once, then WaitDrained until it
 * returns true.
 */
#include "cmd/apiserver/app.h"

#include "apiserver/dao/schema_check.h"
#include "apiserver/handlers/routes.h"
#include "apiserver/service/callback_seen.h"
#include "middleware/notice/notice.h"

namespace wxnotice::cmd {

using pkg::util::Error;
using pkg::util::MaybeError;
namespace config = apiserver::config;
namespace server = apiserver::server;
namespace handlers = apiserver::handlers;
namespace service = apiserver::service;

// The App is held by unique_ptr before any part starts, so a failed start releases every part
// already made, and the caller gets either a fully started App or the error.
pkg::util::Result<std::unique_ptr<App>> App::Start(const AppOptions& options) {
  std::unique_ptr<App> app(new App());
  if (auto err = app->StartParts(options)) return *err;  // app's destructor stops the rest
  return app;
}

App::~App() { StopParts(); }

// Returns the first error met; no later step runs after it, and members assigned so far are left
// for StopParts.
MaybeError App::StartParts(const AppOptions& options) {
  auto conf = config::Load(options.conf_path);
  if (!conf) return conf.Err();
  conf_ = std::move(*conf);
  auto access = handlers::AccessTokens::From(conf_.Api.Tokens);
  // Token errors are checked before the log starts, so they reach only the caller, prefixed with
  // the configuration path.
  if (!access) return Error(options.conf_path, access.Err());
  access_ = std::move(*access);
  // For example, a period of 15 passes, while 7 is refused because 60 / 7 is not whole.
  if (!pkg::util::DividesTheMinute(conf_.Job.Period)) {
    return Error(options.conf_path + ": job.period: " + std::to_string(conf_.Job.Period) +
                 " seconds does not divide the minute (1, 2, 3, 4, 5, 6, 10, 12, 15, 20, 30 or 60)");
  }

  if (auto err = pkg::log::Init(conf_.Log, options.log_flags)) return err;
  // Set only after Init succeeds, so StopParts closes the log only when it was opened.
  log_started_ = true;
  pkg::log::Debugf("start: log");

  registry_ = std::make_shared<prometheus::Registry>();
  exposition_ = std::make_unique<handlers::Exposition>(registry_);
  handlers::ExposeBuild(*exposition_, options.version);
  // The metrics objects register into the shared registry, which must exist before any part that
  // reports into them.
  platform_metrics_ = std::make_unique<middleware::notice::PlatformMetrics>(*registry_);
  job_metrics_ = std::make_unique<service::JobMetrics>(*registry_);

  // The cookie key is one HMAC of the token: a captured cookie allows
  // guessing it offline, so it must be too long to guess.
  if (!conf_.Admin.Token.empty() && conf_.Admin.Token.size() < apiserver::admin::kMinTokenLength) {
    // An empty token is allowed and turns the operators' pages off; only a set token that is too
    // short stops start-up.
    return Error(options.conf_path + ": admin.token: shorter than " +
                 std::to_string(apiserver::admin::kMinTokenLength) +
                 " characters; use a long random text, for example openssl rand -base64 24");
  }
  // Later steps dereference conf_.DB without checking it, which this check allows.
  if (!conf_.DB) return Error(config::kNoDatabaseTable);
  auto db = apiserver::dao::New(conf_);
  if (!db) return db.Err();
  db_ = std::move(*db);
  // The schema is checked before any part queries the database.
  if (auto err = apiserver::dao::CheckSchema(*db_.DB)) return err;
  // System names are loaded only when tokens exist, so the token grants can be resolved against
  // them.
  if (access_.Size() > 0) {
    // Grants name systems as the database compares them.
    auto names = apiserver::dao::SystemNames::Load(*db_.DB);
    if (!names) return names.Err();
    system_names_ = std::make_unique<apiserver::dao::SystemNames>(std::move(*names));
    if (auto err = access_.UseSystemNames(*system_names_)) return Error(options.conf_path, *err);
  }
  handlers::ExposePool(*exposition_, *db_.DB);
  pkg::log::Debugf("start: database pool");

  // account_ keeps a raw pointer to platform_metrics_, which StopParts resets only after account_.
  account_ = middleware::notice::NewOfficialAccount(conf_, platform_metrics_.get());
  pkg::log::Debugf("start: platform client");

  // A negative TypeCacheSeconds is clamped, so -5 becomes a cache time of 0 seconds.
  message_types_ = std::make_unique<service::MessageTypes>(
      db_, std::chrono::seconds(std::max<int64_t>(conf_.DB->TypeCacheSeconds, 0)));
  // Plain posts are admitted by the age of the oldest waiting; their number
  // is bounded only as the database lane's queue is, against memory.
  posts_ = std::make_unique<service::Posts>(
      db_, *message_types_, static_cast<size_t>(config::DatabaseQueueLimit(conf_.Http, conf_.DB->Active)),
      job_metrics_.get());
  reminders_ = std::make_unique<service::Reminders>(db_, conf_.Job, *message_types_, *account_, job_metrics_.get());
  callback_ = std::make_unique<service::Callback>(
      db_, service::BindingSettings{conf_.Env, conf_.DevBindingUrl}, *account_);
  service::LogCallbackReadiness(conf_);
  pkg::log::Debugf("start: service");

  // Created after reminders_, which it runs every Job.Period seconds.
  scheduler_ = service::JobInit(*reminders_, std::chrono::seconds(conf_.Job.Period));
  pkg::log::Debugf("start: scheduler");

  // Each entry names a table and a deleter that removes at most `limit` expired rows; callbacks
  // are always listed, and admin sessions only with a token.
  std::vector<service::ExpiringRows> expiring;
  // The raw pool pointer stays valid because StopParts stops key_cleanup_ before the database
  // pool.
  expiring.push_back({"callbacks", [pool = db_.DB.get(), keep = service::CallbackMemorySeconds(conf_)](
                                       int64_t limit) {
                        return service::DeleteOldCallbacks(*pool, keep, limit);
                      }});
  // The operators' services exist only under this condition, and admin_site_ below uses them under
  // the same one.
  if (!conf_.Admin.Token.empty()) {
    operator_views_ = std::make_unique<service::OperatorViews>(*db_.DB);
    operator_sessions_ = std::make_unique<service::OperatorSessions>(*db_.DB, apiserver::admin::kClockSkewSeconds);
    expiring.push_back({"admin sessions", [sessions = operator_sessions_.get()](int64_t limit) {
                          return sessions->DeleteExpired(limit);
                        }});
  }
  key_cleanup_ = std::make_unique<service::KeyCleanup>(
      *db_.DB, std::chrono::seconds(conf_.Idempotency.CleanupInterval), std::move(expiring),
      &service::KeyCleanupCaughtUp(*registry_));
  pkg::log::Debugf("start: idempotency cleanup");

  probe_ = std::make_unique<handlers::DatabaseProbe>(
      db_.DB->Source(), [pool = db_.DB] { return pool->CurrentAddress(); });
  readiness_ = std::make_unique<handlers::Readiness>(*probe_, *scheduler_);
  auto request_metrics = handlers::RequestMetrics(*registry_);
  if (access_.Size() == 0) {
    pkg::log::Warnf("notice API: no [[api.tokens]] configured: /notice/* is open to anyone who reaches the port");
  } else {
    pkg::log::Infof("notice API: %d access tokens", access_.Size());
  }
  // When the [wx] section is absent, a default WxConfig is passed.
  engine_ = std::make_unique<server::Engine>(handlers::NewEngine(
      {*message_types_, *posts_, *callback_, conf_.Wx.value_or(config::WxConfig{})}, access_, request_metrics));
  // With admin.listen set, readiness, metrics and the admin pages get an engine of their own;
  // otherwise they are routed on the main engine.
  bool separate_ops = !conf_.Admin.Listen.empty();
  if (separate_ops) {
    ops_engine_ = std::make_unique<server::Engine>(
        handlers::NewOpsEngine(*readiness_, *exposition_, request_metrics));
  } else {
    handlers::RouteOperations(*engine_, *readiness_, *exposition_);
  }
  if (!conf_.Admin.Token.empty()) {
    admin_site_ = std::make_unique<apiserver::admin::Site>(
        *operator_views_, *operator_sessions_, *reminders_, conf_.Admin.Token,
        [scheduler = scheduler_.get()] { return scheduler->NextFiring(); });
    apiserver::admin::RouteAdmin(separate_ops ? *ops_engine_ : *engine_, *admin_site_);
    pkg::log::Infof("admin: operators' pages on /admin/ of the %s listener",
                    separate_ops ? "admin" : "main");
  }
  pkg::log::Debugf("start: http engine");

  // Both listeners share these limits, which are derived from the HTTP settings, the active
  // database entry and the pool's acquire limit.
  auto serve_options = server::OptionsFrom(conf_.Http, conf_.DB->Active, db_.DB->AcquireLimit());
  auto listener = server::Listener::Start(*engine_, conf_.Listen, serve_options);
  if (!listener) return listener.Err();
  // When the operators' listener fails below, this listener is already running and is stopped by
  // the destructor.
  listener_ = std::move(*listener);
  if (separate_ops) {
    auto ops = server::Listener::Start(*ops_engine_, conf_.Admin.Listen, serve_options);
    if (!ops) return Error("admin", ops.Err());
    ops_listener_ = std::move(*ops);
  }
  pkg::log::Debugf("start: listener");
  return std::nullopt;
}

// Every member is left null after its reset, so a second call does nothing, and a "stop:" line is
// logged only for parts that existed.
void App::StopParts() {
  // Each part goes before what it uses; a part never started is skipped.
  auto stop = [](auto& part, const char* name) {
    if (!part) return;
    part.reset();
    pkg::log::Debugf("stop: %s", name);
  };
  // The listeners stop first, so no request reaches an engine or service being destroyed.
  if (ops_listener_ || listener_) {
    ops_listener_.reset();
    listener_.reset();
    pkg::log::Debugf("stop: listener");
  }
  ops_engine_.reset();
  stop(engine_, "http engine");
  admin_site_.reset();
  readiness_.reset();
  probe_.reset();
  stop(key_cleanup_, "idempotency cleanup");
  stop(scheduler_, "scheduler");
  // The service block creates message_types_ first, so its presence shows that the block was
  // reached.
  if (message_types_) {
    callback_.reset();
    reminders_.reset();
    posts_.reset();  // its batch writer stores what it holds first
    message_types_.reset();
    pkg::log::Debugf("stop: service");
  }
  // Reset after reminders_ and callback_, which hold references to the account.
  stop(account_, "platform client");
  stop(db_.DB, "database pool");
  // The metrics objects go after every part that reports into them.
  exposition_.reset();
  job_metrics_.reset();
  platform_metrics_.reset();
  registry_.reset();
  // The log is closed last, so every stop line above is written.
  if (log_started_) {
    pkg::log::Debugf("stop: log");
    pkg::log::Close();
    log_started_ = false;
  }
}

// Readiness is flagged before the listener drains, so /readyz turns 503 first; the counts kept
// here are the ones DrainedSummary reports.
void App::BeginDrain() {
  if (readiness_) readiness_->SetDraining();
  if (listener_) drained_connections_ = listener_->Drain();
  if (scheduler_) {
    drained_runs_ = scheduler_->Running();
    scheduler_->RequestStop();
  }
}

// main_drained_ remembers that the main listener and the scheduler finished, so a call after a
// false one waits only on the operators' listener.
bool App::WaitDrained(std::chrono::steady_clock::time_point until) {
  if (!main_drained_) {
    if (listener_ && !listener_->WaitDrained(until)) return false;
    if (scheduler_ && !scheduler_->WaitIdle(until)) return false;
    main_drained_ = true;
    // The operators' listener served /readyz's 503 until now.
    if (ops_listener_) drained_connections_ += ops_listener_->Drain();
  }
  return !ops_listener_ || ops_listener_->WaitDrained(until);
}

std::string App::DrainedSummary() const {
  return std::to_string(drained_connections_) + " connections, " + std::to_string(drained_runs_) +
         " reminder runs";
}

// Joins the busy parts with "; ", for example "http: 2 connections open; scheduler: 1 reminder
// runs under way", or returns "nothing" when both counts are zero.
std::string App::BusySummary() const {
  std::string busy;
  auto add = [&](const std::string& part) { busy += (busy.empty() ? "" : "; ") + part; };
  size_t open = (listener_ ? listener_->OpenConnections() : 0) +
                (ops_listener_ ? ops_listener_->OpenConnections() : 0);
  if (open > 0) add("http: " + std::to_string(open) + " connections open");
  if (size_t runs = scheduler_ ? scheduler_->Running() : 0) {
    add("scheduler: " + std::to_string(runs) + " reminder runs under way");
  }
  return busy.empty() ? "nothing" : busy;
}

}  // namespace wxnotice::cmd
