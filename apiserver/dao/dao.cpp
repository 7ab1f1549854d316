/*
 * Opens the process's database pool from the [db] settings. New checks that the table is present
 * and calls Open, which parses the dsn, fills its unset connect, read and write limits from the
 * settings, and builds a Pool with default limits over the dsn and any extra node addresses.
 * Through that pool it runs SELECT VERSION() and a ping, logs a zone mismatch without failing, and
 * only then applies the configured pool limits. On failure New logs the error beside the dsn with
 * its password masked.
 */
#include "apiserver/dao/dao.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "pkg/log/log.h"

namespace wxnotice::apiserver::dao {
namespace {

using pkg::util::Error;
using pkg::util::Result;

// Writes an offset as sign, two-digit hours, ':' and two-digit minutes, dropping leftover seconds:
// -19800 gives "-05:30" (19800/3600 = 5, 19800/60%60 = 30).
std::string FormatOffset(int64_t seconds) {
  std::string text = seconds < 0 ? "-" : "+";
  seconds = std::llabs(seconds);
  auto two = [&](int64_t n) {
    text += static_cast<char>('0' + n / 10 % 10), text += static_cast<char>('0' + n % 10);
  };
  two(seconds / 3600);
  text += ':';
  two(seconds / 60 % 60);
  return text;
}

// The due selection compares stored times with the server's now(), so a
// session zone other than "loc" shifts every due test by the difference.
void WarnOnZoneMismatch(Pool& pool, const std::string& loc_name) {
  // The server session's offset from UTC in seconds; a failed query, a NULL or a non-integer value
  // skips the check quietly.
  auto rows = Select(pool, "SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())", {});
  if (!rows || rows->rows.empty() || !rows->rows[0][0]) return;
  const auto* server = std::get_if<int64_t>(&*rows->rows[0][0]);
  if (!server) return;
  auto now = std::chrono::system_clock::now();
  // loc's offset at this instant, so a zone with daylight saving is compared with the offset it
  // has now.
  int64_t loc = pool.Zone().lookup(std::chrono::time_point_cast<cctz::seconds>(now)).offset;
  if (*server == loc) return;
  pkg::log::Infof(
      "warning: the database session's time zone is UTC%s but loc %s is UTC%s: stored times "
      "and the server's now() disagree, so due times are shifted by the difference",
      FormatOffset(*server), loc_name, FormatOffset(loc));
}

// The [db] addresses as the dsn reader writes tcp addresses ("host:3306"
// for a bare host).
Result<std::vector<std::string>> NodeAddresses(const config::MySQLConfig& settings, const Dsn& dsn) {
  std::vector<std::string> addresses;
  if (settings.Addresses.empty()) return addresses;
  if (dsn.net != "tcp") return Error("[db] addresses: the dsn must use tcp");
  for (const auto& address : settings.Addresses) {
    // Each address goes through ParseDsn so that it gets the same port default and checks;
    // parseTime=true is there only because ParseDsn refuses a dsn without it.
    auto node = ParseDsn("tcp(" + address + ")/?parseTime=true");
    if (!node) return Error("[db] addresses", node.Err());
    addresses.push_back(node->addr);
  }
  return addresses;
}

Result<std::shared_ptr<Pool>> Open(const config::MySQLConfig& settings) {
  auto dsn = ParseDsn(settings.DSN);
  if (!dsn) return dsn.Err();
  auto addresses = NodeAddresses(settings, *dsn);
  if (!addresses) return addresses.Err();
  // A limit the dsn names wins; the [db] settings give the others, so that
  // no connection waits on a silent server without end.
  auto fill = [](std::optional<std::chrono::seconds>& limit, int64_t seconds) {
    // A negative setting becomes 0, which Connection::Open does not pass on, so the client's
    // default applies.
    if (!limit) limit = std::chrono::seconds(std::max<int64_t>(seconds, 0));
  };
  fill(dsn->timeout, settings.ConnectTimeout);
  fill(dsn->read_timeout, settings.ReadTimeout);
  fill(dsn->write_timeout, settings.WriteTimeout);
  std::string loc_name = dsn->loc_name;
  // The pool starts on default limits while it is checked; the configured ones are set only after
  // every check passes.
  auto pool = std::make_shared<Pool>(std::move(*dsn), PoolLimits{}, std::move(*addresses));
  auto version = Select(*pool, "SELECT VERSION()", {});
  if (!version) return version.Err();
  auto ping = pool->Run([](Connection& conn) -> Result<bool> {
    if (auto err = conn.Ping()) return *err;
    return true;
  });
  if (!ping) return ping.Err();
  WarnOnZoneMismatch(*pool, loc_name);
  // A negative acquire timeout is clamped to 0; the idle timeout is passed as it stands.
  pool->SetLimits(PoolLimits{settings.Active, settings.Idle,
                             std::chrono::seconds(settings.IdleTimeout),
                             std::chrono::seconds(std::max<int64_t>(settings.AcquireTimeout, 0))});
  return pool;
}

}  // namespace

Result<Dao> New(const config::Config& conf) {
  if (!conf.DB) return Error("open database: the configuration has no [db] table");
  auto pool = Open(*conf.DB);
  if (!pool) {
    // RedactDsn masks the password, so the log line never shows it.
    pkg::log::Errorf("open database failed: %v, dsn: %s", pool.Err(), RedactDsn(conf.DB->DSN));
    return Error("open database", pool.Err());
  }
  return Dao{std::move(*pool)};
}

}  // namespace wxnotice::apiserver::dao
