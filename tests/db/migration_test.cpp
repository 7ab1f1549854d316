// The numbered migrations applied as a deployment applies them: with the
// mariadb client, to a database that holds rows already.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/mariadb.h"
#include "tests/support/process.h"

namespace wxnotice::tests {
namespace {

// Applies db/migrations/<name>.sql to db with the mariadb client.
void Apply(TestDatabase& db, const std::string& name) {
  std::string file = std::string(WXNOTICE_SOURCE_DIR) + "/db/migrations/" + name + ".sql";
  Process client("/bin/sh",
                 {"-c", "exec mariadb --no-defaults --protocol=TCP -h \"$HOST\" -P \"$PORT\" -u \"$DB_USER\" \"$DB\" < \"$FILE\""},
                 {.cwd = {},
                  .env = {{"HOST", db.Host()},
                          {"PORT", std::to_string(db.Port())},
                          {"DB_USER", db.User()},
                          {"MYSQL_PWD", db.Password()},
                          {"DB", db.Name()},
                          {"FILE", file}}});
  ASSERT_EQ(client.Wait(std::chrono::minutes(2)), 0) << client.Stderr();
}

// The next check is filled for every pending message of a table larger than
// one batch, from the rules of its types, and nothing else is touched.
TEST(NextCheckMigration, FillsThePendingMessagesOfAnExistingTable) {
  if (!TestDatabase::Shared()) GTEST_SKIP() << kNoTestServer;
  TestDatabase db;
  AdminSession& sql = db.Admin();
  // The schema as it was before the migration.
  sql.Query(
      "DROP TRIGGER message_type_inserted; DROP TRIGGER message_type_updated; DROP TRIGGER message_rules_changed;"
      "DROP FUNCTION message_next_check; DROP FUNCTION message_type_next_check; DROP FUNCTION message_allowed_day;"
      "DROP FUNCTION message_at_push_minute; DROP FUNCTION message_minutes_after; DROP FUNCTION message_push_minute;"
      "ALTER TABLE message DROP KEY idx_message_next_check, DROP COLUMN next_check_at;"
      "DELETE FROM schema_migration WHERE version = '0004_next_check'");
  sql.Query(
      "INSERT INTO message_type (sys_name, pasture_id, service_id, remind_type, cycle_type, delay_time) VALUES"
      " ('farm', 1, 1, 2, 1, 525600);"
      "INSERT INTO message_type (sys_name, pasture_id, service_id, remind_type) VALUES ('farm', 1, 2, 1);"
      "INSERT INTO message_type (sys_name, pasture_id, service_id, remind_type, date_type, push_date, push_time)"
      " VALUES ('farm', 1, 3, 3, 2, 1, '08:00');"
      "INSERT INTO message (sys_name, pasture_id, service_id, msg_content, target, created_at)"
      " SELECT 'farm', 1, 1, '{}', '[]', NOW(3) - INTERVAL seq SECOND FROM seq_1_to_25000;"
      "INSERT INTO message (sys_name, pasture_id, service_id, msg_content, target) SELECT 'farm', 1, 2, '{}', '[]' FROM seq_1_to_10;"
      "INSERT INTO message (sys_name, pasture_id, service_id, msg_content, target, push_count)"
      " SELECT 'farm', 1, 3, '{}', '[]', 1 FROM seq_1_to_5;"
      "INSERT INTO message (sys_name, pasture_id, service_id, msg_content, target) SELECT 'farm', 1, 9, '{}', '[]' FROM seq_1_to_5;"
      "INSERT INTO message (sys_name, pasture_id, service_id, msg_content, target, status)"
      " SELECT 'farm', 1, 1, '{}', '[]', 1 FROM seq_1_to_100");

  Apply(db, "0004_next_check");

  struct {
    const char* rows;
    const char* count;
  } expected[] = {
      // a year after storing, in every batch of ids
      {"service_id = 1 AND status = 0 AND next_check_at = created_at + INTERVAL 525600 MINUTE", "25000"},
      {"service_id = 2 AND next_check_at <= NOW(3)", "10"},                 // due at once
      {"service_id = 3 AND next_check_at > NOW(3)", "5"},                   // pushed today: a later Monday
      {"service_id = 9 AND next_check_at IS NULL", "5"},                    // no type: never
      {"status = 1 AND next_check_at = '1970-01-01 00:00:00'", "100"},      // finished: untouched
  };
  for (const auto& e : expected) {
    EXPECT_EQ(sql.Scalar(std::string("SELECT COUNT(*) FROM message WHERE ") + e.rows), e.count) << e.rows;
  }
  EXPECT_EQ(sql.Scalar("SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = DATABASE()"
                       " AND routine_type = 'PROCEDURE'"),
            "0")
      << "the filling procedure is gone";

  // A type for the messages that had none has them looked at by the next run.
  sql.Query("INSERT INTO message_type (sys_name, pasture_id, service_id, remind_type) VALUES ('farm', 1, 9, 1)");
  EXPECT_EQ(sql.Scalar("SELECT COUNT(*) FROM message WHERE service_id = 9 AND next_check_at <= NOW(3)"), "5");
}

}  // namespace
}  // namespace wxnotice::tests
