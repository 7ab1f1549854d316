// The storage operations against the real database: which columns each
// writes, the time stamps it fills in, conditions, not-found and errors.
#include "apiserver/dao/operations.h"

#include <gtest/gtest.h>

#include "apiserver/model/message.h"
#include "apiserver/model/message_type.h"
#include "apiserver/model/sys_pasture_url.h"
#include "tests/apiserver/dao/storage_fixture.h"

namespace wxnotice::apiserver::dao {
namespace {

using model::Message;
using model::SysPastureUrl;
using model::MessageType;
using pkg::util::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2026-01-01 00:00:00 UTC
constexpr auto kNewYear = sys_days{std::chrono::year{2026} / 1 / 1};

// Builds the value Insert is expected to stamp: the instant in the UTC zone, which is loc when the
// dsn names no other zone.
Time At(std::chrono::sys_time<std::chrono::microseconds> instant) {
  return Time{instant, cctz::utc_time_zone()};
}

// Fills only the columns a caller sets, leaving ID, the time stamps and status zero so the storage
// calls decide them.
Message SampleMessage() {
  Message m;
  m.ServiceID = 5;
  m.SysName = "farm";
  m.PastureID = 7;
  m.MsgTypeID = 3;
  m.MsgContent = R"({"template_id":"t1"})";
  m.Target = R"(["o1","o2"])";
  return m;
}

// The service id is the only field that varies, so several types can share sys_name and pasture_id
// while staying apart by key.
MessageType SampleType(int64_t service_id) {
  MessageType t;
  t.ServiceID = service_id;
  t.SysName = "farm";
  t.PastureID = 7;
  t.TypeName = "feeding";
  t.RemindType = 1;
  t.PushTime = "08:30";
  t.TemplateID = "tpl";
  return t;
}

// Insert returns the new row's id and writes it back into the record together with the frozen now.
// created_at and updated_at both receive that same stamp, in the record and in the row.
TEST_F(StorageTest, InsertWritesEveryStoredColumnAndStampsNow) {
  auto pool = OpenPool();
  FreezeClock(kNewYear + 1'234'567us);  // rounds to .235
  Message m = SampleMessage();
  m.status = 1;  // not stored: the row takes the column default
  auto inserted = Insert(*pool, m);
  ASSERT_TRUE(inserted.Ok()) << inserted.Err().Text();
  EXPECT_EQ(*inserted, 1);
  EXPECT_EQ(m.ID, 1);
  EXPECT_EQ(m.CreatedAt, At(kNewYear + 1235ms));
  EXPECT_EQ(m.UpdatedAt, m.CreatedAt);

  auto row = db_->Admin().Query(
      "SELECT service_id, sys_name, pasture_id, msg_type_id, remind_type, msg_content, target, "
      "created_at, updated_at, status, push_count, push_limit FROM message");
  ASSERT_EQ(row.size(), 1u);
  tests::TextRow want = {"5",
                         "farm",
                         "7",
                         "3",
                         "0",
                         R"({"template_id":"t1"})",
                         R"(["o1","o2"])",
                         "2026-01-01 00:00:01.235",
                         "2026-01-01 00:00:01.235",
                         "0",
                         "0",
                         "0"};
  EXPECT_EQ(row[0], want);

  // Reading the row back and comparing the marshaled forms checks every field at once; status is
  // reset to 0 first because the table keeps its own default for it.
  auto read = Find<Message>(*pool, "message", {{"id", m.ID}});
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  ASSERT_EQ(read->size(), 1u);
  m.status = 0;
  EXPECT_EQ(pkg::util::MarshalToString((*read)[0]), pkg::util::MarshalToString(m));
}

// Several rows in one statement: each record learns its own row's id; a row
// the server refuses stores none of them and leaves the session usable.
TEST_F(StorageTest, InsertAllStoresEveryRowOrNoneAndTheSessionGoesOn) {
  // The trigger makes the server reject any row whose target is 'refused', so the middle row of a
  // batch fails while the others are valid. DropTrigger removes the trigger when the test leaves,
  // even after a failed assertion.
  db_->Admin().Query(
      "CREATE TRIGGER refuse_marked BEFORE INSERT ON message FOR EACH ROW "
      "IF NEW.target = 'refused' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused row'; END IF");
  struct DropTrigger {
    tests::TestDatabase* db;
    ~DropTrigger() { db->Admin().Query("DROP TRIGGER IF EXISTS refuse_marked"); }
  } drop{db_};
  // InsertAll is called on a single Connection rather than the pool, so the same session must
  // survive a refused batch.
  auto dsn = ParseDsn(db_->Dsn("parseTime=true&readTimeout=3s"));
  ASSERT_TRUE(dsn.Ok()) << dsn.Err().Text();
  auto conn = Connection::Open(*dsn);
  ASSERT_TRUE(conn.Ok()) << conn.Err().Text();

  auto batch = [](std::vector<std::string> targets) {
    std::vector<Message> messages;
    for (auto& target : targets) {
      messages.push_back(SampleMessage());
      messages.back().Target = std::move(target);
    }
    return messages;
  };
  auto insert_all = [&](std::vector<Message>& messages) {
    std::vector<Message*> rows;
    for (auto& m : messages) rows.push_back(&m);
    return InsertAll<Message>(**conn, cctz::utc_time_zone(), "message", rows);
  };
  // After a refused batch the connection must not be marked Broken, and a count of zero shows that
  // none of its three rows was stored. The second round proves the session still accepts work
  // after the first round's failure and success.
  for (int round = 0; round < 2; ++round) {
    auto refused = batch({"a", "refused", "c"});
    auto err = insert_all(refused);
    ASSERT_TRUE(err) << "round " << round;
    EXPECT_NE(err->Text().find("refused row"), std::string::npos) << err->Text();
    EXPECT_FALSE((*conn)->Broken());
    EXPECT_EQ(db_->Admin().Scalar("select count(*) from message"), "0");

    auto stored = batch({"x" + std::to_string(round), "y" + std::to_string(round), "z" + std::to_string(round)});
    ASSERT_FALSE(insert_all(stored)) << "round " << round;
    // Each record's ID must select the row holding that record's own target, so ids are matched
    // row by row and not merely by number.
    for (const auto& m : stored) {
      EXPECT_EQ(db_->Admin().Scalar("select target from message where id=" + std::to_string(m.ID)), m.Target);
    }
    db_->Truncate();
  }
}

// A CreatedAt that is already set is kept, both in the record and in the row, while the zero
// UpdatedAt takes the frozen now. The record keeps the extra 500 microseconds, but the column
// shows only milliseconds.
TEST_F(StorageTest, InsertKeepsGivenTimeStampsAndFillsZeroOnes) {
  auto pool = OpenPool();
  FreezeClock(kNewYear + 10s);
  MessageType t = SampleType(1);
  t.CreatedAt = At(kNewYear - 24h + 500us);
  ASSERT_TRUE(Insert(*pool, "message_type", t).Ok());
  EXPECT_EQ(t.CreatedAt, At(kNewYear - 24h + 500us));
  EXPECT_EQ(t.UpdatedAt, At(kNewYear + 10s));
  auto row = db_->Admin().Query("SELECT created_at, updated_at FROM message_type");
  // The column keeps milliseconds.
  EXPECT_EQ(row.at(0), (tests::TextRow{"2025-12-31 00:00:00.000", "2026-01-01 00:00:10.000"}));
}

// An id of 42 is written as given, and the next generated id follows it as 43. Reusing 42 fails
// with the server's duplicate-key text, the row count stays 2, and a later insert through the pool
// still succeeds.
TEST_F(StorageTest, InsertWritesTheIdOnlyWhenNonZero) {
  auto pool = OpenPool();
  Message given = SampleMessage();
  given.ID = 42;
  ASSERT_TRUE(Insert(*pool, given).Ok());
  EXPECT_EQ(given.ID, 42);
  Message assigned = SampleMessage();
  ASSERT_TRUE(Insert(*pool, assigned).Ok());
  EXPECT_EQ(assigned.ID, 43);

  Message duplicate = SampleMessage();
  duplicate.ID = 42;
  auto failed = Insert(*pool, duplicate);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Text(), "Error 1062: Duplicate entry '42' for key 'PRIMARY'");
  EXPECT_EQ(db_->Admin().Scalar("SELECT COUNT(*) FROM message"), "2");
  // The failed statement's transaction is gone: the pool goes on.
  EXPECT_TRUE(Insert(*pool, assigned = SampleMessage()).Ok());
}

// Cases run in order against the same row, so each expects the state left by the one before.
// Update sets only the non-zero fields of change plus updated_at, filters by where, and returns
// the number of rows actually changed. Repeating the second case at the same frozen time therefore
// changes nothing and counts 0.
TEST_F(StorageTest, UpdateSetsNonZeroFieldsAndAlwaysUpdatedAt) {
  auto pool = OpenPool();
  FreezeClock(kNewYear);
  MessageType first = SampleType(1), second = SampleType(2);
  ASSERT_TRUE(Insert(*pool, "message_type", first).Ok());
  ASSERT_TRUE(Insert(*pool, "message_type", second).Ok());
  Conditions keys = {{"service_id", 1}, {"pasture_id", 7}, {"sys_name", "farm"}};

  struct Case {
    std::string name;
    MessageType change;
    Conditions where;
    std::chrono::system_clock::time_point now;
    int64_t changed;
    std::string remind_type, type_name, updated_at;
  } cases[] = {
      {"one field",
       [] {
         MessageType r;
         r.RemindType = 2;
         return r;
       }(),
       keys, kNewYear + 1s, 1, "2", "feeding", "2026-01-01 00:00:01.000"},
      {"zero values leave columns alone, updated_at still moves", MessageType{}, keys,
       kNewYear + 2s, 1, "2", "feeding", "2026-01-01 00:00:02.000"},
      {"matched but unchanged rows do not count", MessageType{}, keys, kNewYear + 2s, 0, "2",
       "feeding", "2026-01-01 00:00:02.000"},
      {"a non-zero id is one more condition",
       [&] {
         MessageType r;
         // The second row's id added to the first row's keys matches nothing, so the type name
         // stays feeding and updated_at does not move.
         r.ID = second.ID;
         r.TypeName = "x";
         return r;
       }(),
       keys, kNewYear + 3s, 0, "2", "feeding", "2026-01-01 00:00:02.000"},
      {"the row's own id",
       [&] {
         MessageType r;
         r.ID = first.ID;
         r.TypeName = "watering";
         return r;
       }(),
       keys, kNewYear + 4s, 1, "2", "watering", "2026-01-01 00:00:04.000"},
      {"no matching row",
       [] {
         MessageType r;
         r.RemindType = 3;
         return r;
       }(),
       {{"service_id", 9}},
       kNewYear + 5s,
       0,
       "2",
       "watering",
       "2026-01-01 00:00:04.000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreezeClock(c.now);
    auto changed = Update(*pool, "message_type", c.change, c.where);
    ASSERT_TRUE(changed.Ok()) << changed.Err().Text();
    EXPECT_EQ(*changed, c.changed);
    // Update writes the frozen now into the record even when it changes no row.
    EXPECT_EQ(c.change.UpdatedAt.instant, c.now);
    auto row = db_->Admin().Query(
        "SELECT remind_type, type_name, updated_at, created_at, push_time, template_id "
        "FROM message_type WHERE service_id = 1");
    // created_at, push_time and template_id must stay as inserted through every case.
    EXPECT_EQ(row.at(0), (tests::TextRow{c.remind_type, c.type_name, c.updated_at,
                                         "2026-01-01 00:00:00.000", "08:30", "tpl"}));
  }
  // The other row was never touched.
  EXPECT_EQ(db_->Admin().Scalar("SELECT updated_at FROM message_type WHERE service_id = 2"),
            "2026-01-01 00:00:00.000");
}

// UpdateColumns writes only the given columns and adds no stamp of its own. The clock stands an
// hour on, yet updated_at is exactly the given 00:30:00.005 and created_at is untouched.
TEST_F(StorageTest, UpdateColumnsSetsExactlyTheGivenColumns) {
  auto pool = OpenPool();
  FreezeClock(kNewYear);
  Message m = SampleMessage();
  ASSERT_TRUE(Insert(*pool, m).Ok());
  FreezeClock(kNewYear + 1h);
  auto changed =
      UpdateColumns(*pool, "message",
                    {{"status", 1}, {"push_count", 2}, {"updated_at", At(kNewYear + 30min + 5ms)}},
                    {{"id", m.ID}});
  ASSERT_TRUE(changed.Ok()) << changed.Err().Text();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(
      db_->Admin().Query("SELECT status, push_count, updated_at, created_at FROM message").at(0),
      (tests::TextRow{"1", "2", "2026-01-01 00:30:00.005", "2026-01-01 00:00:00.000"}));

  // Nothing to set: no statement at all, so not even the table is looked up.
  auto nothing = UpdateColumns(*pool, "no_such_table", {}, {{"id", 1}});
  ASSERT_TRUE(nothing.Ok()) << nothing.Err().Text();
  EXPECT_EQ(*nothing, 0);
  // With a column but no conditions the statement is sent, so the missing table surfaces as the
  // server's error 1146.
  auto missing = UpdateColumns(*pool, "no_such_table", {{"status", 1}}, {});
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Text().rfind("Error 1146: Table '", 0), 0u) << missing.Err().Text();
}

// A row must match every condition in the list. An empty list returns all three rows, and a list
// matching nothing returns an empty result rather than an error.
TEST_F(StorageTest, FindMatchesEveryConditionAndGivesAnEmptyListForNoRow) {
  auto pool = OpenPool();
  for (auto [sys, service] : {std::pair{"farm", 1}, {"farm", 2}, {"dairy", 1}}) {
    MessageType t = SampleType(service);
    t.SysName = sys;
    ASSERT_TRUE(Insert(*pool, "message_type", t).Ok());
  }
  struct Case {
    Conditions where;
    size_t rows;
  } cases[] = {
      {{}, 3},
      {{{"sys_name", "farm"}}, 2},
      {{{"sys_name", "farm"}, {"service_id", 2}, {"pasture_id", 7}}, 1},
      {{{"sys_name", "nobody"}}, 0},
  };
  for (const auto& c : cases) {
    auto found = Find<MessageType>(*pool, "message_type", c.where);
    ASSERT_TRUE(found.Ok()) << found.Err().Text();
    EXPECT_EQ(found->size(), c.rows);
    for (const auto& t : *found) EXPECT_EQ(t.TemplateID, "tpl");
  }
  // Columns without a field are ignored; fields without a column stay zero.
  auto as_messages = Find<Message>(*pool, "message_type", {{"service_id", 2}});
  ASSERT_TRUE(as_messages.Ok()) << as_messages.Err().Text();
  ASSERT_EQ(as_messages->size(), 1u);
  EXPECT_EQ((*as_messages)[0].SysName, "farm");
  EXPECT_EQ((*as_messages)[0].MsgContent, "");
}

// Rows are inserted with ids 3, 2, 5 so that insertion order and id order differ. First uses the
// example's set fields as conditions and must return id 2, the lower of the two matches.
TEST_F(StorageTest, FirstTakesTheLowestIdMatchingTheExample) {
  auto pool = OpenPool();
  for (auto [id, pasture, url] :
       {std::tuple{3, "1", "http://a/3"}, {2, "1", "http://a/2"}, {5, "2", "http://a/5"}}) {
    ASSERT_FALSE(
        Exec(*pool, "INSERT INTO sys_pasture_url (id, sys_name, pasture, url) VALUES (?, ?, ?, ?)",
             {int64_t{id}, "farm", pasture, url}));
  }
  SysPastureUrl example;
  example.SysName = "farm";
  example.Pasture = "1";
  auto first = First(*pool, "sys_pasture_url", example);
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(first->ID, 2);
  EXPECT_EQ(first->Url, "http://a/2");

  example.Pasture = "9";
  // With no match First fails, and its error text is exactly kRecordNotFound.
  auto none = First(*pool, "sys_pasture_url", example);
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Text(), kRecordNotFound);
}

// Raw maps result columns to fields by name, so m.* fills a Message from the join. status is set
// to 1 in the table but reads back 0, because Message does not read that column.
TEST_F(StorageTest, RawSelectReadsRowsByColumnName) {
  auto pool = OpenPool();
  MessageType t = SampleType(5);
  ASSERT_TRUE(Insert(*pool, "message_type", t).Ok());
  Message m = SampleMessage();
  ASSERT_TRUE(Insert(*pool, m).Ok());
  ASSERT_TRUE(UpdateColumns(*pool, "message", {{"status", 1}}, {{"id", m.ID}}).Ok());

  auto rows =
      Raw<Message>(*pool,
                   "select m.* from message m join message_type mt on m.sys_name=mt.sys_name "
                   "and m.pasture_id=mt.pasture_id and m.service_id=mt.service_id");
  ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, m.ID);
  EXPECT_EQ((*rows)[0].Target, m.Target);
  EXPECT_EQ((*rows)[0].status, 0);  // not read from the column

  // A statement the server cannot parse fails with the server's own error text.
  auto bad = Raw<Message>(*pool, "select from");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Text().rfind("Error 1064: You have an error in your SQL syntax", 0), 0u)
      << bad.Err().Text();
}

// The same phone value is bound twice, once for the insert and once for the update. Values holding
// quotes, SQL text, a backslash and non-ASCII characters must be stored exactly, and the upsert
// keeps a single row for openid-1.
TEST_F(StorageTest, ExecBindsValuesInOrderAndTextsTravelIntact) {
  auto pool = OpenPool();
  const std::string upsert =
      "INSERT INTO user (openid, phone) VALUES (?, ?) ON DUPLICATE KEY UPDATE phone = ?";
  for (std::string phone : {"13800000000", "1'); DROP TABLE user; --", "电话 \\ \"☎\""}) {
    ASSERT_FALSE(Exec(*pool, upsert, {"openid-1", phone, phone}));
    EXPECT_EQ(db_->Admin().Query("SELECT openid, phone FROM user"),
              (std::vector<tests::TextRow>{{"openid-1", phone}}));
  }
  // Three placeholders but only one value fails, and the error names both counts.
  auto wrong_count = Exec(*pool, upsert, {"openid-1"});
  ASSERT_TRUE(wrong_count);
  EXPECT_NE(wrong_count->Text().find("expected 3 arguments, got 1"), std::string::npos);
}

// A record holding the server's own clock.
struct ServerNow {
  Time Now;
  // Maps the field Now to the column now, the alias that the NOW() query below uses.
  static constexpr auto Fields() {
    return std::make_tuple(pkg::util::F("Now", &ServerNow::Now, "now"));
  }
};

// Each case opens a pool whose session timestamp is set to the instant of kNewYear, so the
// server's NOW() is frozen there. The stored created_at shows wall time in loc: with Asia/Shanghai
// and time_zone +08:00, the instant kNewYear + 123ms reads 08:00:00.123. Reading it back restores
// both the instant and the loc zone.
TEST_F(StorageTest, TimesTravelInTheLocZone) {
  struct Case {
    std::string options, zone, stored;
  } cases[] = {
      {"parseTime=true&time_zone='%2B00:00'&timestamp=1767225600", "UTC",
       "2026-01-01 00:00:00.123"},
      {"parseTime=true&loc=Asia%2FShanghai&time_zone='%2B08:00'&timestamp=1767225600",
       "Asia/Shanghai", "2026-01-01 08:00:00.123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    db_->Truncate();
    auto pool = OpenPool(c.options);
    FreezeClock(kNewYear + 123ms);
    Message m = SampleMessage();
    ASSERT_TRUE(Insert(*pool, m).Ok());
    EXPECT_EQ(m.CreatedAt.zone.name(), c.zone);
    EXPECT_EQ(db_->Admin().Scalar("SELECT created_at FROM message"), c.stored);

    auto read = Find<Message>(*pool, "message", {});
    ASSERT_TRUE(read.Ok()) << read.Err().Text();
    EXPECT_EQ((*read)[0].CreatedAt.instant, kNewYear + 123ms);
    EXPECT_EQ((*read)[0].CreatedAt.zone.name(), c.zone);
    // A condition on a time is sent in the same zone.
    auto by_time = Find<Message>(*pool, "message", {{"created_at", m.CreatedAt}});
    ASSERT_TRUE(by_time.Ok());
    EXPECT_EQ(by_time->size(), 1u);

    // The session zone set through the dsn agrees with loc: the server's
    // frozen now() reads back as the same instant.
    auto now = Raw<ServerNow>(*pool, "SELECT NOW() AS now");
    ASSERT_TRUE(now.Ok()) << now.Err().Text();
    EXPECT_EQ((*now)[0].Now.instant, kNewYear);
  }
}

}  // namespace
}  // namespace wxnotice::apiserver::dao
