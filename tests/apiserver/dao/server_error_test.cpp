// The server's errors carry its number, and callers decide by it: a
// duplicate key, and the transactions that lost to another one (a lock
// wait past its limit, a deadlock), which are worth trying again.
#include "apiserver/dao/server_error.h"

#include <gtest/gtest.h>

#include <thread>

#include "apiserver/dao/connection.h"
#include "tests/apiserver/dao/storage_fixture.h"

namespace wxnotice::apiserver::dao {
namespace {

class ServerErrorTest : public StorageTest {
 protected:
  // Opens a connection outside any pool, using the test database's DSN with the given options. On
  // failure it records the error and returns nullptr, which tests catch with ASSERT_TRUE.
  std::unique_ptr<Connection> Open(const std::string& options = "parseTime=true") {
    auto dsn = ParseDsn(db_->Dsn(options));
    EXPECT_TRUE(dsn.Ok());
    auto conn = Connection::Open(*dsn);
    EXPECT_TRUE(conn.Ok()) << conn.Err().Text();
    return conn.Ok() ? std::move(*conn) : nullptr;
  }
  // Inserts the rows with ids 1 and 2 that the lock tests update. A later insert of id 1 collides
  // with the first row.
  void AddTypes() {
    db_->Admin().Query(
        "insert into message_type (id,sys_name,pasture_id,service_id,template_id) values "
        "(1,'farm',1,1,'T'),(2,'farm',1,2,'T')");
  }
  // Inside an open transaction, this update takes a row lock on the given id until commit or
  // rollback.
  static std::string Bump(int id) {
    return "update message_type set push_limit = push_limit + 1 where id = " + std::to_string(id);
  }
};

struct Want {
  int number;
  bool duplicate, conflict, deadlock, unavailable;
  const char* text_start;
};

// Checks the number, each classification and the text's prefix. rfind at position 0 matches only
// at the start of the text. The error is then wrapped with context, and its number and conflict
// flag must survive the wrapping.
void ExpectError(const pkg::util::Error& err, const Want& want) {
  EXPECT_EQ(err.Number(), want.number) << err.Text();
  EXPECT_EQ(IsDuplicateKey(err), want.duplicate) << err.Text();
  EXPECT_EQ(IsConflict(err), want.conflict) << err.Text();
  EXPECT_EQ(IsDeadlock(err), want.deadlock) << err.Text();
  EXPECT_EQ(err.Unavailable(), want.unavailable) << err.Text();
  EXPECT_EQ(err.Text().rfind(want.text_start, 0), 0u) << err.Text();
  // Wrapping keeps what callers decide by.
  pkg::util::Error wrapped("context", err);
  EXPECT_EQ(wrapped.Number(), want.number);
  EXPECT_EQ(IsConflict(wrapped), want.conflict);
}

TEST_F(ServerErrorTest, RequestErrorsAreNotConflicts) {
  AddTypes();
  auto conn = Open();
  ASSERT_TRUE(conn);
  auto duplicate = conn->Exec("insert into message_type (id,sys_name,template_id) values (1,'x','T')", {});
  ASSERT_FALSE(duplicate.Ok());
  // 1062 is a duplicate key: a fault of the request, not a conflict and not Unavailable.
  ExpectError(duplicate.Err(), {1062, true, false, false, false, "Error 1062: Duplicate entry '1'"});
  auto missing = conn->Query("select * from no_such_table", {});
  ASSERT_FALSE(missing.Ok());
  ExpectError(missing.Err(), {1146, false, false, false, false, "Error 1146: Table '"});
  EXPECT_FALSE(conn->Broken());
}

TEST_F(ServerErrorTest, LockWaitPastItsLimitIsAConflict) {
  AddTypes();
  auto holder = Open();
  // The waiter's option sets its lock wait limit to one second, so its blocked update fails
  // quickly.
  auto waiter = Open("parseTime=true&innodb_lock_wait_timeout=1");
  ASSERT_TRUE(holder && waiter);
  ASSERT_FALSE(holder->Begin());
  ASSERT_TRUE(holder->Exec(Bump(1), {}).Ok());
  auto waited = waiter->Exec(Bump(1), {});
  // The holder rolls back only after the waiter's update has returned, so the lock was held for
  // the waiter's whole limit.
  ASSERT_FALSE(holder->Rollback());
  ASSERT_FALSE(waited.Ok());
  // A lock wait past its limit counts as a conflict and as Unavailable, but not as a deadlock.
  ExpectError(waited.Err(), {1205, false, true, false, true, "Error 1205: Lock wait timeout exceeded"});
  EXPECT_FALSE(waiter->Broken()) << "the session itself is fine";
}

TEST_F(ServerErrorTest, DeadlockIsAConflict) {
  AddTypes();
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(first->Begin());
  ASSERT_FALSE(second->Begin());
  ASSERT_TRUE(first->Exec(Bump(1), {}).Ok());
  ASSERT_TRUE(second->Exec(Bump(2), {}).Ok());
  // Each now waits for the other's row: the server rolls one back.
  pkg::util::Result<ExecResult> crossed = ExecResult{};
  // In its own thread, first blocks on row 2, which second holds. The loop polls
  // information_schema until one transaction is in LOCK WAIT, for up to 100 tries of 20ms, before
  // second asks for row 1 and closes the cycle.
  std::thread waiting([&] { crossed = first->Exec(Bump(2), {}); });
  for (int i = 0; i < 100 && db_->Admin().Scalar("select count(*) from information_schema.innodb_trx "
                                                   "where trx_state = 'LOCK WAIT'") != "1";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto other = second->Exec(Bump(1), {});
  waiting.join();
  // The server may roll back either transaction, so whichever result failed is the one checked.
  const pkg::util::Error* lost = !other.Ok() ? &other.Err() : !crossed.Ok() ? &crossed.Err() : nullptr;
  ASSERT_NE(lost, nullptr) << "neither was rolled back";
  ExpectError(*lost, {1213, false, true, true, true, "Error 1213: Deadlock found"});
  first->Rollback();
  second->Rollback();
}

}  // namespace
}  // namespace wxnotice::apiserver::dao
