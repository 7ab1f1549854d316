// Opening the database at start-up: the limits, the zone check, and the one
// ERROR line of a failed open, in-process and through the real binary.
#include <gtest/gtest.h>

#include "apiserver/dao/dao.h"
#include "pkg/log/log.h"
#include "tests/apiserver/dao/storage_fixture.h"
#include "tests/support/process.h"

namespace wxnotice::apiserver::dao {
namespace {

config::Config ConfigWith(const std::string& dsn, int64_t active, int64_t idle) {
  config::Config conf;
  conf.DB = config::MySQLConfig{dsn, active, idle, 0};
  return conf;
}

// Runs New with the log on standard output and returns what it wrote.
std::string LogOfNew(const config::Config& conf, pkg::util::Result<Dao>* out) {
  EXPECT_FALSE(pkg::log::Init(std::nullopt));
  testing::internal::CaptureStdout();
  *out = New(conf);
  return testing::internal::GetCapturedStdout();
}

TEST_F(StorageTest, NewOpensThePoolAndSetsItsLimits) {
  pkg::util::Result<Dao> dao = pkg::util::Error("not run");
  std::string log = LogOfNew(ConfigWith(db_->Dsn(), 3, 1), &dao);
  ASSERT_TRUE(dao.Ok()) << dao.Err().Text();
  EXPECT_EQ(log, "");
  // The connection that asked for the version is kept under idle = 1.
  EXPECT_EQ(dao->DB->Stats().open, 1);
  EXPECT_FALSE(Exec(*dao->DB, "DO 1", {}));
  EXPECT_EQ(dao->DB->Stats().open, 1);
}

TEST_F(StorageTest, NewWarnsWhenTheSessionZoneDiffersFromLoc) {
  struct Case {
    std::string options;
    bool warns;
  } cases[] = {
      {"parseTime=true&time_zone='%2B00:00'", false},
      {"parseTime=true&loc=UTC&time_zone='%2B08:00'", true},
      {"parseTime=true&loc=Asia%2FShanghai&time_zone='%2B08:00'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    pkg::util::Result<Dao> dao = pkg::util::Error("not run");
    std::string log = LogOfNew(ConfigWith(db_->Dsn(c.options), 0, 2), &dao);
    ASSERT_TRUE(dao.Ok()) << dao.Err().Text();
    if (c.warns) {
      EXPECT_NE(log.find("[INFO] warning: the database session's time zone is UTC+08:00 but "
                         "loc UTC is UTC+00:00"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(StorageTest, NewFailureWritesOneErrorLineWithoutThePassword) {
  std::string dsn = db_->Dsn();
  std::string wrong = dsn;
  wrong.replace(wrong.find(db_->Password()), db_->Password().size(), "wrong:pass@word");
  pkg::util::Result<Dao> dao = pkg::util::Error("not run");
  std::string log = LogOfNew(ConfigWith(wrong, 0, 0), &dao);
  ASSERT_FALSE(dao.Ok());
  EXPECT_EQ(dao.Err().Text().rfind(
                "open database: Error 1045: Access denied for user '" + db_->User() + "'", 0),
            0u)
      << dao.Err().Text();
  std::string redacted = db_->User() + ":***@tcp(" + db_->Host() + ":" +
                         std::to_string(db_->Port()) + ")/" + db_->Name() + "?parseTime=true";
  EXPECT_NE(log.find("[ERROR] open database failed: Error 1045: "), std::string::npos) << log;
  EXPECT_NE(log.find("dsn: " + redacted + "\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  for (const std::string& text : {log, dao.Err().Text()}) {
    EXPECT_EQ(text.find("wrong:pass@word"), std::string::npos);
  }
}

// [db] addresses replace the dsn's: a plain server is ready when it
// answers, and connections go to the first of the list that does.
TEST_F(StorageTest, NewWithAddressesUsesTheFirstThatAnswers) {
  std::string closed = "127.0.0.1:" + std::to_string(tests::FreePort());
  std::string server = db_->Host() + ":" + std::to_string(db_->Port());
  struct {
    std::vector<std::string> addresses;
    std::string current;
    bool moves;  // the first address does not answer: logged once at WARN
  } cases[] = {
      {{server}, server, false},
      {{server, closed}, server, false},
      {{closed, server}, server, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.front());
    // The dsn's own address answers nothing: only the list counts.
    std::string dsn = db_->Dsn();
    dsn.replace(dsn.find(server), server.size(), closed);
    auto conf = ConfigWith(dsn, 0, 1);
    conf.DB->Addresses = c.addresses;
    pkg::util::Result<Dao> dao = pkg::util::Error("not run");
    std::string log = LogOfNew(conf, &dao);
    ASSERT_TRUE(dao.Ok()) << dao.Err().Text() << log;
    EXPECT_EQ(dao->DB->CurrentAddress(), c.current);
    EXPECT_FALSE(Exec(*dao->DB, "DO 1", {}));
    if (c.moves) {
      EXPECT_NE(log.find("[WARN] database: node " + closed + " is not ready ("), std::string::npos) << log;
      EXPECT_NE(log.find("): new connections go to " + server + "\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }

  struct {
    std::string dsn;
    std::vector<std::string> addresses;
    std::string error;
  } refused[] = {
      {"u:p@unix(/tmp/x.sock)/db?parseTime=true", {server}, "open database: [db] addresses: the dsn must use tcp"},
      {db_->Dsn(), {server, "127.0.0.1:port"}, "open database: [db] addresses: invalid DSN: address 127.0.0.1:port: invalid port"},
  };
  for (const auto& c : refused) {
    auto conf = ConfigWith(c.dsn, 0, 1);
    conf.DB->Addresses = c.addresses;
    pkg::util::Result<Dao> dao = pkg::util::Error("not run");
    LogOfNew(conf, &dao);
    ASSERT_FALSE(dao.Ok());
    EXPECT_EQ(dao.Err().Text(), c.error);
  }
}

// The real binary, no database needed: nothing listens on the port.
TEST(DaoStartup, UnreachableDatabaseEndsWithStatusTwo) {
  tests::TempDir dir;
  int port = tests::FreePort();
  std::string dsn_host = "wxnotice:top:secret@tcp(127.0.0.1:" + std::to_string(port) + ")/notice";
  struct Case {
    std::string dsn, error, log;
  } cases[] = {
      {dsn_host + "?parseTime=true&loc=Local",
       "open database: Can't connect to server on '127.0.0.1'",
       "dsn: wxnotice:***@tcp(127.0.0.1:" + std::to_string(port) +
           ")/notice?parseTime=true&loc=Local"},
      {dsn_host, "parseTime=true is required",
       "dsn: wxnotice:***@tcp(127.0.0.1:" + std::to_string(port) + ")/notice\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto conf = dir.Write("conf.toml", "listen = \"127.0.0.1:" + std::to_string(tests::FreePort()) +
                                           "\"\n[db]\ndsn = \"" + c.dsn + "\"\n");
    tests::Process p(tests::BuiltProgram("apiserver"), {"-conf", conf.string()});
    EXPECT_EQ(p.Wait(), 2);
    std::string out = p.Stdout(), err = p.Stderr();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(out.find("[ERROR] open database failed: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    EXPECT_EQ(out.find("top:secret"), std::string::npos) << out;
    EXPECT_EQ(err.find("top:secret"), std::string::npos) << err;
  }
}

// The threads that open connections are joined before the process ends,
// so a failed start never races its own exit (in a sanitized build a late
// thread turns status 2 into a leak report and status 1).
TEST(DaoStartup, UnreachableDatabaseEndsCleanlyEveryTime) {
  tests::TempDir dir;
  auto conf = dir.Write("conf.toml", "listen = \"127.0.0.1:" + std::to_string(tests::FreePort()) +
                                         "\"\n[db]\ndsn = \"u:p@tcp(127.0.0.1:" +
                                         std::to_string(tests::FreePort()) + ")/x?parseTime=true\"\n");
  for (int run = 0; run < 50; ++run) {
    tests::Process p(tests::BuiltProgram("apiserver"), {"-conf", conf.string()});
    auto status = p.Wait();
    std::string err = p.Stderr();
    EXPECT_EQ(status, 2) << "run " << run << ": " << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << "run " << run << ": " << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << "run " << run << ": " << err;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace wxnotice::apiserver::dao
