#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/util/error.h"
#include "pkg/util/record.h"

namespace wxnotice::apiserver::config {

// The `db` table.
struct MySQLConfig {
  std::string DSN;
  int64_t Active = 0;
  int64_t Idle = 0;
  int64_t IdleTimeout = 0;  // whole seconds of a connection's life
  // Seconds; 0 or less: no limit. The dsn's own time-outs win over these.
  int64_t AcquireTimeout = 5;  // a request's wait for a pooled connection
  int64_t ConnectTimeout = 5;
  int64_t ReadTimeout = 10;
  int64_t WriteTimeout = 10;
  // Seconds a message type looked up for a post is used again without
  // asking the database; 0 or less: every post asks.
  int64_t TypeCacheSeconds = 1;
  // "host:port" of each node of one cluster, replacing the dsn's address
  // (see dao::ClusterNodes); empty: the dsn's address alone. Last, so that
  // the settings above keep their places in aggregate initializers.
  std::vector<std::string> Addresses = {};

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("DSN", &MySQLConfig::DSN, "dsn"),
                           F("Addresses", &MySQLConfig::Addresses, "addresses"),
                           F("Active", &MySQLConfig::Active, "active"),
                           F("Idle", &MySQLConfig::Idle, "idle"),
                           F("IdleTimeout", &MySQLConfig::IdleTimeout, "idle_timeout"),
                           F("AcquireTimeout", &MySQLConfig::AcquireTimeout, "acquire_timeout"),
                           F("ConnectTimeout", &MySQLConfig::ConnectTimeout, "connect_timeout"),
                           F("ReadTimeout", &MySQLConfig::ReadTimeout, "read_timeout"),
                           F("WriteTimeout", &MySQLConfig::WriteTimeout, "write_timeout"),
                           F("TypeCacheSeconds", &MySQLConfig::TypeCacheSeconds,
                             "type_cache_seconds"));
  }
};

// The `wx` table: the official account and where its platform lives.
struct WxConfig {
  std::string AppID;
  std::string AppSecret;
  std::string Token;
  std::string EncodingAESKey;
  std::string ApiBase = "https://api.weixin.qq.com";
  std::string MpBase = "https://mp.weixin.qq.com";
  // Seconds a callback's timestamp may lie from this service's clock; 0 or
  // less: any. Callbacks already handled are remembered for twice as long.
  int64_t MaxClockSkew = 300;
  // GET /wx/code requests one address may make per minute; 0 or less: any.
  int64_t CodePerMinute = 60;

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("AppID", &WxConfig::AppID, "appid"),
                           F("AppSecret", &WxConfig::AppSecret, "secret"),
                           F("Token", &WxConfig::Token, "token"),
                           F("EncodingAESKey", &WxConfig::EncodingAESKey, "encoding_aes_key"),
                           F("ApiBase", &WxConfig::ApiBase, "api_base"),
                           F("MpBase", &WxConfig::MpBase, "mp_base"),
                           F("MaxClockSkew", &WxConfig::MaxClockSkew, "max_clock_skew"),
                           F("CodePerMinute", &WxConfig::CodePerMinute, "code_per_minute"));
  }
};

// The `http` table: limits of the server and of outbound requests.
struct HttpConfig {
  int64_t ReadHeaderTimeout = 10;  // seconds for the request line and headers
  int64_t IdleTimeout = 120;       // seconds a kept-alive connection may idle
  int64_t MaxBodyBytes = 1048576;
  int64_t ConnectTimeout = 5;   // seconds, outbound
  int64_t RequestTimeout = 30;  // seconds for a whole outbound request
  int64_t ShutdownTimeout = 20;  // seconds a graceful stop may take
  // Requests for the database beyond those holding a connection; more are
  // refused with 503. 0 or less: four times db.active (256 when that is
  // not positive).
  int64_t MaxPending = 0;
  // Bytes of bodies that requests for the database may hold at once,
  // waiting or served; more are refused with 503. 0 or less: no limit.
  int64_t MaxDatabaseBodyBytes = 64 << 20;

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("ReadHeaderTimeout", &HttpConfig::ReadHeaderTimeout, "read_header_timeout"),
                           F("IdleTimeout", &HttpConfig::IdleTimeout, "idle_timeout"),
                           F("MaxBodyBytes", &HttpConfig::MaxBodyBytes, "max_body_bytes"),
                           F("ConnectTimeout", &HttpConfig::ConnectTimeout, "connect_timeout"),
                           F("RequestTimeout", &HttpConfig::RequestTimeout, "request_timeout"),
                           F("ShutdownTimeout", &HttpConfig::ShutdownTimeout, "shutdown_timeout"),
                           F("MaxPending", &HttpConfig::MaxPending, "max_pending"),
                           F("MaxDatabaseBodyBytes", &HttpConfig::MaxDatabaseBodyBytes,
                             "max_database_body_bytes"));
  }
};

// The requests for the database that hold a thread at once: db.active
// ones holding a connection and MaxPending waiting for one.
inline int64_t DatabaseRequestLimit(const HttpConfig& http, int64_t db_active) {
  int64_t active = db_active > 0 ? db_active : 0;
  int64_t pending = http.MaxPending > 0 ? http.MaxPending : active > 0 ? 4 * active : 256;
  return active + pending;
}

// The most requests for the database that may wait in a queue besides
// those, however young the queue: a memory guard only, far above any
// honest burst (admission is decided by how long the queue's oldest has
// waited).
inline int64_t DatabaseQueueLimit(const HttpConfig& http, int64_t db_active) {
  return std::max<int64_t>(4096, 16 * DatabaseRequestLimit(http, db_active));
}

// The start-up error of a configuration without a `db` table.
inline constexpr char kNoDatabaseTable[] = "missing database settings: the configuration has no [db] table";

// The `job` table: how the reminder job shares its work and sends.
struct JobConfig {
  std::string InstanceID;    // empty: "<host name>:<process id>"
  int64_t Lease = 60;        // seconds a claim lasts unless its live run renews it
  int64_t ClaimBatch = 200;  // messages one claim statement takes at most
  int64_t Concurrency = 32;  // platform requests in flight at once
  int64_t RunBudget = 50;    // seconds after which a run starts no further send
  int64_t MaxAttempts = 10;  // sends to one recipient before it fails for good
  int64_t Period = 60;       // seconds between firings, from second 30; divides the minute

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("InstanceID", &JobConfig::InstanceID, "instance_id"),
                           F("Lease", &JobConfig::Lease, "lease"),
                           F("ClaimBatch", &JobConfig::ClaimBatch, "claim_batch"),
                           F("Concurrency", &JobConfig::Concurrency, "concurrency"),
                           F("RunBudget", &JobConfig::RunBudget, "run_budget"),
                           F("MaxAttempts", &JobConfig::MaxAttempts, "max_attempts"),
                           F("Period", &JobConfig::Period, "period"));
  }
};

// The `admin` table: where the operators' endpoints are served.
struct AdminConfig {
  // "host:port" of a listener for /healthz, /readyz and /metrics alone;
  // empty: they are served by the main listener.
  std::string Listen;
  // The operators' sign-in token of the /admin/ pages; empty: the pages
  // are off (404). Never logged or shown.
  std::string Token;

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("Listen", &AdminConfig::Listen, "listen"),
                           F("Token", &AdminConfig::Token, "token"));
  }
};

// The `idempotency` table: the keys of POST /notice/message.
struct IdempotencyConfig {
  int64_t CleanupInterval = 60;  // seconds between removals of expired keys

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("CleanupInterval", &IdempotencyConfig::CleanupInterval, "cleanup_interval"));
  }
};

// One `[[api.tokens]]` entry: a bearer token of the notice API and the
// systems (sys_name values) it may act for. Exactly one of token and
// token_sha256 is set; neither is ever logged.
struct ApiToken {
  std::string Token;
  std::string TokenSha256;  // the token's SHA-256, lowercase hexadecimal
  std::vector<std::string> SysNames;

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("Token", &ApiToken::Token, "token"),
                           F("TokenSha256", &ApiToken::TokenSha256, "token_sha256"),
                           F("SysNames", &ApiToken::SysNames, "sys_names"));
  }
};

// The `api` table: who may call the notice API. No tokens: anyone.
struct ApiConfig {
  std::vector<ApiToken> Tokens;

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("Tokens", &ApiConfig::Tokens, "tokens"));
  }
};

inline constexpr char kDefaultDevBindingUrl[] = "http://127.0.0.1:8081/userwxopenid/binding";

struct Config {
  std::optional<MySQLConfig> DB;  // none when the table is absent
  std::string Listen;
  std::optional<pkg::log::Config> Log;
  std::string Env;
  std::optional<WxConfig> Wx;
  HttpConfig Http;
  AdminConfig Admin;
  JobConfig Job;
  IdempotencyConfig Idempotency;
  ApiConfig Api;
  std::string DevBindingUrl = kDefaultDevBindingUrl;

  static constexpr auto Fields() {
    using pkg::util::F;
    return std::make_tuple(F("DB", &Config::DB, "db"), F("Listen", &Config::Listen, "listen"),
                           F("Log", &Config::Log, "log"), F("Env", &Config::Env, "env"),
                           F("Wx", &Config::Wx, "wx"), F("Http", &Config::Http, "http"),
                           F("Admin", &Config::Admin, "admin"), F("Job", &Config::Job, "job"),
                           F("Idempotency", &Config::Idempotency, "idempotency"),
                           F("Api", &Config::Api, "api"),
                           F("DevBindingUrl", &Config::DevBindingUrl, "dev_binding_url"));
  }
};

// Decodes the TOML document text; `origin` names it in error texts.
pkg::util::Result<Config> Decode(const std::string& text, const std::string& origin);
// Reads and decodes the file at path.
pkg::util::Result<Config> Load(const std::string& path);

}  // namespace wxnotice::apiserver::config
