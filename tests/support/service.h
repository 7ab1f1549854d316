#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

namespace wxnotice::tests {

// The real apiserver binary on a free loopback port, on a test database
// and the platform simulator.
class ServiceUnderTest {
 public:
  struct Options {
    std::string dsn_options = "parseTime=true";  // appended to the database's dsn
    std::string dsn;                             // another database's whole dsn
    std::string db_keys = "active = 8\nidle = 4\n";  // the [db] table's other keys
    // Tests change types directly in the database and expect the next post
    // to see them, unless they test the type cache itself.
    int type_cache_seconds = 0;
    std::string extra_toml;                      // top-level keys, before the tables
    std::string extra_tables;                    // further tables, at the end
    std::vector<std::string> args;               // extra command-line arguments
    bool with_wx = true;                         // a [wx] table for the simulator
  };

  ServiceUnderTest(TestDatabase& db, const Simulator& sim, Options options);
  ServiceUnderTest(TestDatabase& db, const Simulator& sim)
      : ServiceUnderTest(db, sim, Options{}) {}

  // "http://127.0.0.1:<port>"
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Process& Proc() { return *process_; }
  const std::string& Toml() const { return toml_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::string toml_;
  std::unique_ptr<Process> process_;
};

// A suite of tests against one service, on the shared test database and a
// simulator, both started once for the suite; each test begins with empty
// tables. A suite that needs other settings starts them in its own
// SetUpTestSuite with StartSuite(options).
class ServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuite({}); }
  static void TearDownTestSuite();
  static void StartSuite(ServiceUnderTest::Options options);
  void SetUp() override;

  TestDatabase* db_ = nullptr;
  static inline Simulator* sim_ = nullptr;
  static inline ServiceUnderTest* service_ = nullptr;
};

}  // namespace wxnotice::tests
