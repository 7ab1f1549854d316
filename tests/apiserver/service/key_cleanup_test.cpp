// The removal of expired Idempotency-Key rows, called directly on a pool of
// the real MariaDB.
#include "apiserver/service/key_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include "apiserver/dao/dao.h"
#include "apiserver/service/metrics.h"
#include "tests/support/mariadb.h"

namespace wxnotice::apiserver::service {
namespace {

using tests::TestDatabase;

// More expired rows than one batch: one sweep removes them all, oldest
// first in batches, and leaves the rows of the last 24 hours.
TEST(KeyCleanup, SweepRemovesEveryExpiredRowInBatches) {
  TestDatabase* db = TestDatabase::Shared();
  if (!db) GTEST_SKIP() << tests::kNoTestServer;
  db->Truncate();
  // 2500 rows 25 hours to 26 hours old, and 3 rows of the last day.
  db->Admin().Query(
      "insert into idempotency_key (sys_name,idem_key,request_sha256,response,created_at) "
      "select 'farm', concat('old-',seq), 'x', '', now(3) - interval 25 hour - interval seq second "
      "from seq_1_to_2500;"
      "insert into idempotency_key (sys_name,idem_key,request_sha256,response,created_at) values "
      "('farm','fresh','x','',now(3)),('farm','day-old','x','',now(3) - interval 23 hour),"
      "('dairy','old-1','x','',now(3) - interval 1 hour)");
  config::Config conf;
  conf.DB = config::MySQLConfig{db->Dsn(), 2, 0, 0};
  auto dao = dao::New(conf);
  ASSERT_TRUE(dao.Ok()) << dao.Err().Text();
  prometheus::Registry registry;
  auto& caught_up = KeyCleanupCaughtUp(registry);
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  {
    KeyCleanup cleanup(*dao->DB, std::chrono::hours(1), {}, &caught_up);  // no pass of its own meanwhile
    EXPECT_NEAR(caught_up.Value(), now(), 60) << "the start counts until the first pass";
    // A pass cut short by a stop has not caught up.
    caught_up.Set(0);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(cleanup.Sweep(stopped.get_token()), 0);
    EXPECT_EQ(caught_up.Value(), 0);
    EXPECT_EQ(cleanup.Sweep(), 2500);
    EXPECT_NEAR(caught_up.Value(), now(), 60);
    EXPECT_EQ(cleanup.Sweep(), 0);
  }
  EXPECT_EQ(db->Admin().Scalar("select group_concat(concat(sys_name,'/',idem_key) order by id) from idempotency_key"),
            "farm/fresh,farm/day-old,dairy/old-1");
}

}  // namespace
}  // namespace wxnotice::apiserver::service
