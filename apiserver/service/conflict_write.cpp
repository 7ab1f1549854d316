#include "apiserver/service/conflict_write.h"

#include <chrono>
#include <random>
#include <thread>

#include "apiserver/dao/server_error.h"

namespace wxnotice::apiserver::service {

namespace {

constexpr int kStatementLogRefusesReadCommitted = 1665;

// Random, so that the sessions do not meet again, and longer each time.
std::chrono::milliseconds ConflictPause(int attempt) {
  thread_local std::mt19937 random{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(random) * attempt);
}

pkg::util::Result<dao::ExecResult> Write(dao::Pool& pool, const std::string& sql, std::vector<dao::Value> args,
                                         const OnConflict& on_conflict, bool read_committed) {
  for (int attempt = 1;; ++attempt) {
    auto done = pool.Run([&](dao::Connection& conn) -> pkg::util::Result<dao::ExecResult> {
      if (read_committed) {
        // For the next transaction only: in autocommit, the statement.
        if (auto set = conn.Exec("SET TRANSACTION ISOLATION LEVEL READ COMMITTED", {}); !set) return set.Err();
        auto done = conn.Exec(sql, args);
        // A server that logs statements (binlog_format = STATEMENT) cannot
        // log a read committed change: it runs as any other statement then.
        if (done || done.Err().Number() != kStatementLogRefusesReadCommitted) return done;
      }
      return conn.Exec(sql, args);
    });
    if (done || attempt == kConflictTries || !dao::IsConflict(done.Err())) return done;
    if (on_conflict) on_conflict();
    std::this_thread::sleep_for(ConflictPause(attempt));
  }
}

}  // namespace

pkg::util::Result<dao::ExecResult> WriteRetryingConflicts(dao::Pool& pool, const std::string& sql,
                                                          std::vector<dao::Value> args,
                                                          const OnConflict& on_conflict) {
  return Write(pool, sql, std::move(args), on_conflict, false);
}

pkg::util::Result<dao::ExecResult> WriteFewRetryingConflicts(dao::Pool& pool, const std::string& sql,
                                                             std::vector<dao::Value> args,
                                                             const OnConflict& on_conflict) {
  return Write(pool, sql, std::move(args), on_conflict, true);
}

}  // namespace wxnotice::apiserver::service
