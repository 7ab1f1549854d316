// The pool's limits, counted as the server sees them, and how it recovers
// connections that the server dropped.
#include "apiserver/dao/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "apiserver/dao/operations.h"
#include "tests/apiserver/dao/storage_fixture.h"

namespace wxnotice::apiserver::dao {
namespace {

using namespace std::chrono_literals;

// Maps the result column "id" to Id, so Raw can read the single number that CONNECTION_ID()
// returns.
struct SessionId {
  int64_t Id = 0;
  static constexpr auto Fields() {
    return std::make_tuple(pkg::util::F("Id", &SessionId::Id, "id"));
  }
};

// Returns the server's id for the session the pool lent to this statement. On a failed query it
// records the failure and returns -1. Comparing two calls shows whether the pool reused a
// connection.
int64_t CurrentSession(Pool& pool) {
  auto rows = Raw<SessionId>(pool, "SELECT CONNECTION_ID() AS id");
  EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
  return rows.Ok() ? (*rows)[0].Id : -1;
}

// Polls until the condition holds (a server-side close is asynchronous).
template <class Fn>
bool Eventually(Fn&& condition, std::chrono::milliseconds limit = 10s) {
  // The condition is checked before any sleep, so one that already holds returns at once.
  // Otherwise it sleeps 10ms between checks and returns false once the steady clock passes the
  // deadline.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// With active = 2, twenty concurrent 50ms sleeps may hold at most two server sessions at once. The
// other callers queue inside the pool, which the watcher sees as a waiting count above zero.
TEST_F(StorageTest, ActiveCapsOpenConnectionsAndWaitersBlock) {
  auto pool = OpenPool("parseTime=true", PoolLimits{.active = 2, .idle = 2});
  std::atomic<bool> done{false};
  int64_t most_sessions = 0, most_waiting = 0;
  // The watcher spins without sleeping until done, so it samples the peaks as often as it can.
  // Only this thread writes most_sessions and most_waiting, and they are read only after join.
  std::thread watcher([&] {
    while (!done) {
      most_sessions = std::max(most_sessions, db_->OpenSessions());
      most_waiting = std::max(most_waiting, pool->Stats().waiting);
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i) {
    workers.emplace_back([&] {
      // Exec returns an error only when it fails, so any returned value counts as a failure.
      if (Exec(*pool, "DO SLEEP(0.05)", {})) ++failures;
    });
  }
  for (auto& w : workers) w.join();
  // done is set only after every worker has joined, so the watcher's peaks cover the whole run.
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  // The peak is exactly two: twenty workers reach the cap, and the cap is never exceeded.
  EXPECT_EQ(most_sessions, 2);
  EXPECT_GT(most_waiting, 0);
  // Both connections are still open afterwards because idle = 2 lets the pool keep them.
  EXPECT_EQ(pool->Stats().open, 2);
}

// With idle = 0 no connection is kept after use, so the pool counts none open and each statement
// needs a fresh session.
TEST_F(StorageTest, IdleZeroClosesEveryConnectionAfterUse) {
  auto pool = OpenPool("parseTime=true", PoolLimits{.active = 0, .idle = 0});
  int64_t first = CurrentSession(*pool);
  EXPECT_EQ(pool->Stats().open, 0);
  // The server ends the session asynchronously, so this polls instead of checking once.
  EXPECT_TRUE(Eventually([&] { return db_->OpenSessions() == 0; }));
  // A new session has a different id, which shows that no connection was kept.
  EXPECT_NE(CurrentSession(*pool), first);
}

// With idle = 1, the second call gets back the connection the first call returned. It has the same
// session id, and one connection is open on both the pool's side and the server's.
TEST_F(StorageTest, IdleConnectionsAreReused) {
  auto pool = OpenPool("parseTime=true", PoolLimits{.active = 5, .idle = 1});
  int64_t first = CurrentSession(*pool);
  EXPECT_EQ(CurrentSession(*pool), first);
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(db_->OpenSessions(), 1);
}

TEST_F(StorageTest, LifetimeClosesConnectionsCountedFromOpening) {
  // lifetime = 1s closes the idle connection once it is a second old, counted from its opening,
  // with no further use needed to trigger it.
  auto pool = OpenPool("parseTime=true", PoolLimits{.active = 0, .idle = 2, .lifetime = 1s});
  int64_t first = CurrentSession(*pool);
  EXPECT_TRUE(Eventually([&] { return pool->Stats().open == 0; }));
  EXPECT_TRUE(Eventually([&] { return db_->OpenSessions() == 0; }));
  EXPECT_NE(CurrentSession(*pool), first);
}

// The loop runs twice on the same pool. First the kill is allowed to finish, so the idle
// connection is already dead when it is taken. Then the next statement follows the kill at once,
// so the dead connection may only be found while sending.
TEST_F(StorageTest, ConnectionsDroppedByTheServerAreReplaced) {
  auto pool = OpenPool("parseTime=true", PoolLimits{.active = 1, .idle = 1});
  for (bool wait_for_close : {true, false}) {
    SCOPED_TRACE(wait_for_close ? "found dropped while idle"
                                : "killed just before the next statement");
    int64_t first = CurrentSession(*pool);
    // The admin session kills the pooled connection's server session by its id.
    db_->Admin().Query("KILL CONNECTION " + std::to_string(first));
    if (wait_for_close) {
      ASSERT_TRUE(Eventually([&] { return db_->OpenSessions() == 0; }));
    }
    // The caller sees no error: the statement goes to a new connection.
    int64_t second = CurrentSession(*pool);
    EXPECT_NE(second, first);
    // A value above zero also rules out CurrentSession's -1 failure value.
    EXPECT_GT(second, 0);
  }
}

// Kills the session of conn from the server side and waits until it is gone.
void KillFromServer(tests::TestDatabase& db, Connection& conn) {
  auto id = conn.Query("SELECT CONNECTION_ID() AS id", {});
  ASSERT_TRUE(id.Ok()) << id.Err().Text();
  // The id is the first column of the first row, held as an int64_t in the value variant.
  db.Admin().Query("KILL CONNECTION " + std::to_string(std::get<int64_t>(*id->rows[0][0])));
  ASSERT_TRUE(Eventually([&] { return db.OpenSessions() == 0; }));
}

// Run repeats the callback on a new connection only when the failure came before any effect
// reached the server. A plain query after the kill is tried twice and succeeds. A failed Commit
// gets one attempt and its error is returned.
TEST_F(StorageTest, RunRepeatsOnlyWhatNeverReachedTheServer) {
  auto pool = OpenPool("parseTime=true", PoolLimits{.active = 2, .idle = 2});
  struct Case {
    std::string name;
    bool effect_sent;
    int attempts;
  } cases[] = {{"failed before anything was sent", false, 2},
               {"failed after a commit was sent", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    // attempts counts calls. Only the first attempt kills its connection, so any second attempt
    // runs on a different one.
    auto result = pool->Run([&](Connection& conn) -> pkg::util::Result<Rows> {
      if (++attempts == 1) {
        KillFromServer(*db_, conn);
        if (c.effect_sent) {
          // Commit fails on the killed connection, and returning its error marks this failure as
          // one that came after a commit was sent.
          if (auto err = conn.Commit()) return *err;
        }
      }
      return conn.Query("SELECT 1", {});
    });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(result.Ok(), !c.effect_sent);
  }
}

TEST(PoolRestart, ServerRestartIsAnsweredWithErrorsThenHealed) {
  if (!tests::PrivateServer::Available()) {
    GTEST_SKIP() << "mariadbd is not installed";
  }
  // The private server can be stopped and started, which the shared test database cannot.
  tests::PrivateServer server;
  auto dsn = ParseDsn(server.Dsn());
  ASSERT_TRUE(dsn.Ok()) << dsn.Err().Text();
  Pool pool(*dsn, PoolLimits{.active = 4, .idle = 2});
  // Exec yields no error on success, so ASSERT_FALSE checks that the first statement worked.
  ASSERT_FALSE(Exec(pool, "DO 1", {}));

  server.Stop();
  // Each of three statements in a row must fail while the server is down, and none of the error
  // texts may contain the server password.
  for (int i = 0; i < 3; ++i) {
    auto err = Exec(pool, "DO 1", {});
    ASSERT_TRUE(err) << "a statement succeeded without a server";
    EXPECT_EQ(err->Text().find(server.Password()), std::string::npos);
  }
  // Failed attempts leave no connection counted as open.
  EXPECT_EQ(pool.Stats().open, 0);

  server.Start();
  EXPECT_FALSE(Exec(pool, "DO 1", {}));
  // The first statement after the restart opens one connection, which is then kept idle.
  EXPECT_EQ(pool.Stats().open, 1);

  // A restart between two statements: the idle connection is found dead
  // and replaced without an error reaching the caller.
  server.Stop();
  // Stopping and starting between two statements leaves the idle connection pointing at a session
  // of the old server process.
  server.Start();
  auto err = Exec(pool, "DO 1", {});
  EXPECT_FALSE(err) << err->Text();
  EXPECT_EQ(pool.Stats().open, 1);
}

// With acquire_timeout = 300ms and the only connection held, a second Acquire must fail after at
// least 300ms and well under 800ms. Its error is marked Unavailable and its text names the limit.
TEST_F(StorageTest, AcquireWaitsNoLongerThanItsLimit) {
  auto pool = OpenPool("parseTime=true",
                       PoolLimits{.active = 1, .idle = 1, .acquire_timeout = 300ms});
  auto held = pool->Acquire();
  ASSERT_TRUE(held.Ok()) << held.Err().Text();
  auto start = std::chrono::steady_clock::now();
  auto waited = pool->Acquire();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited.Ok());
  EXPECT_EQ(waited.Err().Text(), "database pool: no connection within 300ms");
  EXPECT_TRUE(waited.Err().Unavailable());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 800ms);
  { auto released = std::move(*held); }
  EXPECT_TRUE(pool->Acquire().Ok()) << "the returned connection is lent again";
}

// A duplicate openid maps to kAlreadyExists and a syntax error to kUnknown. Neither is
// Unavailable, since the database itself is up.
TEST_F(StorageTest, ErrorsSayWhetherTheDatabaseOrTheRequestWasAtFault) {
  auto pool = OpenPool();
  const std::string insert = "INSERT INTO `user` (`openid`, `phone`) VALUES (?, ?)";
  ASSERT_FALSE(Exec(*pool, insert, {std::string("o1"), std::string("1")}));
  auto duplicate = Exec(*pool, insert, {std::string("o1"), std::string("2")});
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->Code(), pkg::util::ErrorCode::kAlreadyExists) << duplicate->Text();
  EXPECT_FALSE(duplicate->Unavailable());
  auto syntax = Exec(*pool, "INSERT INTO nowhere VALUES", {});
  ASSERT_TRUE(syntax);
  EXPECT_EQ(syntax->Code(), pkg::util::ErrorCode::kUnknown) << syntax->Text();
  EXPECT_FALSE(syntax->Unavailable());

  // A write nobody waits for any more is not sent.
  std::vector<Value> args{std::string("o2"), std::string("3")};
  // The last argument is asked whether anyone still waits for the write. Its false answer makes
  // WriteStatement return kAbandoned, and the row count stays at the one earlier insert.
  auto abandoned = detail::WriteStatement(*pool, insert, args, [] { return false; });
  ASSERT_FALSE(abandoned.Ok());
  EXPECT_EQ(abandoned.Err().Code(), pkg::util::ErrorCode::kAbandoned);
  EXPECT_EQ(db_->Admin().Scalar("SELECT COUNT(*) FROM `user`"), "1");
}

TEST(PoolOutage, AFrozenServerIsBoundedByTheLimitsAndAKilledOneFailsAtOnce) {
  if (!tests::PrivateServer::Available()) GTEST_SKIP() << "mariadbd is not installed";
  tests::PrivateServer server;
  // The DSN sets connect, read and write limits of 2s, 1s and 1s. The pool has one connection and
  // a 500ms acquire limit.
  auto dsn = ParseDsn(server.Dsn("parseTime=true&timeout=2s&readTimeout=1s&writeTimeout=1s"));
  ASSERT_TRUE(dsn.Ok()) << dsn.Err().Text();
  Pool pool(*dsn, PoolLimits{.active = 1, .idle = 1, .acquire_timeout = 500ms});
  ASSERT_FALSE(Exec(pool, "DO 1", {}));
  using Clock = std::chrono::steady_clock;

  server.Freeze();
  // The lent connection's statement: the read limit, once (no second try).
  auto talking = std::async(std::launch::async, [&] {
    auto start = Clock::now();
    auto err = Exec(pool, "DO 1", {});
    return std::make_pair(err, Clock::now() - start);
  });
  // Waiting until no connection is idle makes sure the async statement holds the only connection
  // before the second caller starts.
  ASSERT_TRUE(Eventually([&] { return pool.Stats().idle == 0; }));
  // A caller meanwhile: the acquire limit.
  auto start = Clock::now();
  // This caller finds nothing idle and the cap reached, so it fails at the 500ms acquire limit.
  auto waiting = Exec(pool, "DO 1", {});
  auto waited = Clock::now() - start;
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->Text(), "database pool: no connection within 500ms");
  EXPECT_TRUE(waiting->Unavailable());
  EXPECT_LT(waited, 900ms);
  auto [talked, took] = talking.get();
  ASSERT_TRUE(talked);
  EXPECT_TRUE(talked->Unavailable()) << talked->Text();
  // The bounds of 900ms to 1900ms fit one 1s read limit but not two, so the statement was sent
  // only once.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1900ms) << "a statement that timed out is not sent again";
  EXPECT_EQ(pool.Stats().idle, 0) << "the connection that timed out is not kept";

  // Opening a connection to the frozen server: the caller waits no longer
  // than the acquire limit, though the connect limit is longer.
  start = Clock::now();
  // The timed-out connection was dropped, so this call must open a new one. The 2s connect limit
  // would run past 900ms, so the acquire limit is what ends the wait.
  auto opening = Exec(pool, "DO 1", {});
  ASSERT_TRUE(opening);
  EXPECT_TRUE(opening->Unavailable());
  EXPECT_LT(Clock::now() - start, 900ms) << opening->Text();

  server.Thaw();
  // Once the server is thawed, a statement must succeed within Eventually's 10s.
  EXPECT_TRUE(Eventually([&] { return !Exec(pool, "DO 1", {}); }));

  server.Stop();
  start = Clock::now();
  // A stopped server refuses the connection, so the error comes back in under 500ms, before the
  // acquire limit.
  auto refused = Exec(pool, "DO 1", {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->Unavailable()) << refused->Text();
  EXPECT_LT(Clock::now() - start, 500ms) << "a refused connection fails at once";

  server.Start();
  EXPECT_TRUE(Eventually([&] { return !Exec(pool, "DO 1", {}); }));
}

}  // namespace
}  // namespace wxnotice::apiserver::dao
