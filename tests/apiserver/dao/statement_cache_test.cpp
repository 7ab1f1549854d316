// Statements kept prepared per connection, counted as the server sees
// them: each text is prepared once, the cache is bounded, and a kept
// statement follows changes of its table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiserver/dao/connection.h"
#include "apiserver/dao/operations.h"
#include "apiserver/model/message.h"
#include "tests/apiserver/dao/storage_fixture.h"

namespace wxnotice::apiserver::dao {
namespace {

struct StatusRow {
  std::string Name;
  std::string Value;
  static constexpr auto Fields() {
    return std::make_tuple(pkg::util::F("Name", &StatusRow::Name, "Variable_name"),
                           pkg::util::F("Value", &StatusRow::Value, "Value"));
  }
};

// Hold the session's Com_stmt_prepare and Com_stmt_close counters. -1 in both marks a failed read.
struct StatementCounts {
  int64_t prepared = 0;
  int64_t closed = 0;
};

// The session's own counters, read through rows (the reading statement is
// prepared, and kept, like any other).
StatementCounts ReadCounts(const Rows& rows) {
  StatementCounts counts;
  for (const auto& row : rows.rows) {
    const auto& name = std::get<std::string>(*row[0]);
    // Values arrive as strings and are parsed with stoll. Any name other than Com_stmt_prepare
    // goes to closed, which holds because kCountsSql selects only those two.
    int64_t value = std::stoll(std::get<std::string>(*row[1]));
    (name == "Com_stmt_prepare" ? counts.prepared : counts.closed) = value;
  }
  return counts;
}

constexpr char kCountsSql[] =
    "SHOW SESSION STATUS WHERE Variable_name IN ('Com_stmt_prepare', 'Com_stmt_close')";

StatementCounts SessionCounts(Connection& conn) {
  auto rows = conn.Query(kCountsSql, {});
  EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
  return rows.Ok() ? ReadCounts(*rows) : StatementCounts{-1, -1};
}

// With active = 1 this reads the counters of the one pooled session the other statements also use.
StatementCounts SessionCounts(Pool& pool) {
  auto rows = Select(pool, kCountsSql, {});
  EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
  return rows.Ok() ? ReadCounts(*rows) : StatementCounts{-1, -1};
}

class StatementCacheTest : public StorageTest {
 protected:
  std::unique_ptr<Connection> Open() {
    auto dsn = ParseDsn(db_->Dsn());
    EXPECT_TRUE(dsn.Ok()) << dsn.Err().Text();
    auto conn = Connection::Open(*dsn);
    EXPECT_TRUE(conn.Ok()) << conn.Err().Text();
    return conn.Ok() ? std::move(*conn) : nullptr;
  }
};

// Three rounds of one Find and one Insert run on a single pooled connection. The count statement
// was already prepared when before was read, so the difference is just 2 prepares and 0 closes.
// This shows both statements were kept across rounds and across lendings.
TEST_F(StatementCacheTest, APostsStatementsArePreparedOnceOnAPooledConnection) {
  auto pool = OpenPool("parseTime=true", PoolLimits{.active = 1, .idle = 1});
  StatementCounts before = SessionCounts(*pool);
  for (int i = 0; i < 3; ++i) {
    auto types = Find<model::Message>(*pool, "message", {{"sys_name", std::string("farm")}});
    ASSERT_TRUE(types.Ok()) << types.Err().Text();
    model::Message message;
    message.SysName = "farm";
    message.MsgContent = "content " + std::to_string(i);
    auto inserted = Insert(*pool, message);
    ASSERT_TRUE(inserted.Ok()) << inserted.Err().Text();
    // The ids are 1, 2 and 3 because the fixture emptied the database before the case.
    EXPECT_EQ(message.ID, i + 1);
  }
  StatementCounts after = SessionCounts(*pool);
  EXPECT_EQ(after.prepared - before.prepared, 2);  // the select and the insert, once each
  EXPECT_EQ(after.closed - before.closed, 0);
  auto stored = Find<model::Message>(*pool, "message", {});
  ASSERT_TRUE(stored.Ok()) << stored.Err().Text();
  EXPECT_EQ(stored->size(), 3u);
}

TEST_F(StatementCacheTest, TheLeastRecentlyUsedStatementMakesRoom) {
  auto conn = Open();
  ASSERT_TRUE(conn);
  // Each distinct n is a distinct statement text, so each select takes its own cache slot.
  auto select = [&](size_t n) {
    auto rows = conn->Query("SELECT " + std::to_string(n), {});
    ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
    EXPECT_EQ(std::get<int64_t>(*rows->rows.at(0).at(0)), static_cast<int64_t>(n));
  };
  // The loop runs five more texts than the cache can hold, so the five least recently used are
  // closed.
  const size_t count = Connection::kMaxStatements + 5;
  for (size_t n = 0; n < count; ++n) select(n);
  EXPECT_EQ(conn->CachedStatements(), Connection::kMaxStatements);

  StatementCounts before = SessionCounts(*conn);  // prepared now, closing one more
  select(count - 1);                              // kept: no prepare
  select(0);                                      // closed long ago: prepared again
  StatementCounts after = SessionCounts(*conn);
  // select(0) causes the one prepare and the one close. Reading after prepares nothing, since the
  // counts statement was used more recently than the statement evicted for select(0).
  EXPECT_EQ(after.prepared - before.prepared, 1);
  EXPECT_EQ(after.closed - before.closed, 1);
  EXPECT_EQ(conn->CachedStatements(), Connection::kMaxStatements);
}

// After each ALTER, the kept SELECT * must report the table's current column names and return one
// row with that many values. The connection must not be marked broken.
TEST_F(StatementCacheTest, KeptStatementsFollowChangesOfTheirTable) {
  auto conn = Open();
  ASSERT_TRUE(conn);
  db_->Admin().Query(
      "DROP TABLE IF EXISTS stmt_probe; CREATE TABLE stmt_probe (id INT PRIMARY KEY, a INT); "
      "INSERT INTO stmt_probe VALUES (1, 10)");
  const std::string select = "SELECT * FROM stmt_probe";
  auto read = [&] {
    auto rows = conn->Query(select, {});
    EXPECT_TRUE(rows.Ok()) << rows.Err().Text();
    return rows.Ok() ? *rows : Rows{};
  };
  EXPECT_EQ(read().columns, (std::vector<std::string>{"id", "a"}));

  struct Case {
    std::string change;
    std::vector<std::string> columns;
  } cases[] = {
      {"ALTER TABLE stmt_probe ADD COLUMN b INT DEFAULT 20", {"id", "a", "b"}},
      {"ALTER TABLE stmt_probe CHANGE a c INT", {"id", "c", "b"}},
      {"ALTER TABLE stmt_probe DROP COLUMN b", {"id", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    db_->Admin().Query(c.change);
    Rows rows = read();
    EXPECT_EQ(rows.columns, c.columns);
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].size(), c.columns.size());
    EXPECT_FALSE(conn->Broken());
  }

  // A statement with rows run for its effect only leaves the session in
  // step, also when its columns changed since it was prepared.
  for (const char* change : {"DO 1", "ALTER TABLE stmt_probe ADD COLUMN d INT"}) {
    SCOPED_TRACE(change);
    db_->Admin().Query(change);
    auto done = conn->Exec(select, {});
    EXPECT_TRUE(done.Ok()) << done.Err().Text();
    auto ping = conn->Query("SELECT 1", {});
    EXPECT_TRUE(ping.Ok()) << ping.Err().Text();
    EXPECT_FALSE(conn->Broken());
  }
  db_->Admin().Query("DROP TABLE stmt_probe");
}

// A server error (a duplicate key) and a client-side argument count error both leave the prepared
// insert usable. A following two-argument insert succeeds, and two rows exist.
TEST_F(StatementCacheTest, FailuresLeaveTheStatementUsable) {
  auto conn = Open();
  ASSERT_TRUE(conn);
  const std::string insert = "INSERT INTO `user` (openid, phone) VALUES (?, ?)";
  std::vector<Value> first{std::string("o1"), std::string("100")};
  ASSERT_TRUE(conn->Exec(insert, first).Ok());
  auto duplicate = conn->Exec(insert, first);
  ASSERT_FALSE(duplicate.Ok());
  EXPECT_EQ(duplicate.Err().Text().rfind("Error 1062: ", 0), 0u) << duplicate.Err().Text();
  auto too_few = conn->Exec(insert, std::vector<Value>{std::string("o2")});
  ASSERT_FALSE(too_few.Ok());
  // The argument count is checked before sending, and the message gives both the expected and the
  // received count.
  EXPECT_EQ(too_few.Err().Text(), "sql: expected 2 arguments, got 1");
  EXPECT_TRUE(conn->Exec(insert, std::vector<Value>{std::string("o2"), std::string("200")}).Ok());
  EXPECT_FALSE(conn->Broken());
  auto rows = conn->Query("SELECT openid FROM `user` ORDER BY openid", {});
  ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
  EXPECT_EQ(rows->rows.size(), 2u);
}

}  // namespace
}  // namespace wxnotice::apiserver::dao
