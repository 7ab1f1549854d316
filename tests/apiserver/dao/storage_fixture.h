#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "apiserver/dao/dao.h"
#include "pkg/util/time.h"
#include "tests/support/mariadb.h"

namespace wxnotice::apiserver::dao {

// The test program's database, emptied before each case; the service's
// clock is frozen where a case sets it and released afterwards.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = tests::TestDatabase::Shared();
    if (!db_) GTEST_SKIP() << tests::kNoTestServer;
    db_->Truncate();
  }
  void TearDown() override { pkg::util::SetClockForTesting(nullptr); }

  std::shared_ptr<Pool> OpenPool(const std::string& options = "parseTime=true",
                                 PoolLimits limits = {}) {
    auto dsn = ParseDsn(db_->Dsn(options));
    EXPECT_TRUE(dsn.Ok()) << dsn.Err().Text();
    return std::make_shared<Pool>(*dsn, limits);
  }

  // Freezes the service's clock at `at`.
  static void FreezeClock(std::chrono::system_clock::time_point at) {
    frozen_ = at;
    pkg::util::SetClockForTesting([] { return frozen_; });
  }

  tests::TestDatabase* db_ = nullptr;
  static inline std::chrono::system_clock::time_point frozen_;
};

}  // namespace wxnotice::apiserver::dao
