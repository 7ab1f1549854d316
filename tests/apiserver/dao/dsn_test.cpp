// Reading data source names: the account, network, address and options,
// what is refused, and the password-free form for logs.
#include "apiserver/dao/dsn.h"

#include <gtest/gtest.h>

namespace wxnotice::apiserver::dao {
namespace {

TEST(ParseDsn, AccountNetworkAddressAndDatabase) {
  struct Case {
    std::string dsn, user, password, net, addr, host, db;
    unsigned port;
  } cases[] = {
      {"user:pass@tcp(db.local:5555)/notice?parseTime=true", "user", "pass", "tcp", "db.local:5555",
       "db.local", "notice", 5555},
      // The password runs from the first ':' to the last '@' before the slash.
      {"u:p:a@b@tcp(10.0.0.1)/db?parseTime=true", "u", "p:a@b", "tcp", "10.0.0.1:3306", "10.0.0.1",
       "db", 3306},
      {"u:p/q@tcp(h)/db?parseTime=true", "u", "p/q", "tcp", "h:3306", "h", "db", 3306},
      {"/db?parseTime=true", "", "", "tcp", "127.0.0.1:3306", "127.0.0.1", "db", 3306},
      {"u@/db?parseTime=true", "u", "", "tcp", "127.0.0.1:3306", "127.0.0.1", "db", 3306},
      {"u:@tcp/?parseTime=true", "u", "", "tcp", "127.0.0.1:3306", "127.0.0.1", "", 3306},
      {"u:p@tcp([::1]:3307)/db?parseTime=true", "u", "p", "tcp", "[::1]:3307", "::1", "db", 3307},
      {"u:p@unix(/run/mysqld/mysqld.sock)/db?parseTime=true", "u", "p", "unix",
       "/run/mysqld/mysqld.sock", "", "db", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn.Ok()) << dsn.Err().Text();
    EXPECT_EQ(dsn->user, c.user);
    EXPECT_EQ(dsn->password, c.password);
    EXPECT_EQ(dsn->net, c.net);
    EXPECT_EQ(dsn->addr, c.addr);
    EXPECT_EQ(dsn->db_name, c.db);
    // A unix address is a socket path, so Host and Port are checked only for tcp; for [::1]:3307
    // Host drops the brackets and Port is 3307.
    if (c.net == "tcp") {
      EXPECT_EQ(dsn->Host(), c.host);
      EXPECT_EQ(dsn->Port(), c.port);
    }
  }
}

// With only parseTime given, loc is UTC, the character set is utf8mb4 with its general collation,
// and no session statement is built.
TEST(ParseDsn, Options) {
  auto defaults = ParseDsn("/db?parseTime=true");
  ASSERT_TRUE(defaults.Ok());
  EXPECT_EQ(defaults->loc.name(), "UTC");
  EXPECT_EQ(defaults->charset, "utf8mb4");
  EXPECT_EQ(defaults->collation, "utf8mb4_general_ci");
  EXPECT_EQ(defaults->SessionStatement(), "");

  // parseTime=1 counts as true, and option values are URL-unescaped, so %2F becomes '/' and %2B
  // becomes '+'. Of the charset list only the first entry, latin1, is kept. 1m30s is 60 + 30 = 90
  // seconds. The keys ParseDsn does not treat as its own (time_zone, timestamp and sql_mode) are
  // joined in their given order into one SET statement.
  auto dsn = ParseDsn(
      "/db?parseTime=1&loc=Asia%2FShanghai&charset=latin1,utf8&timeout=1m30s&"
      "time_zone='%2B08:00'&timestamp=1767225600&sql_mode=TRADITIONAL&tls=false");
  ASSERT_TRUE(dsn.Ok()) << dsn.Err().Text();
  EXPECT_TRUE(dsn->parse_time);
  EXPECT_EQ(dsn->loc.name(), "Asia/Shanghai");
  EXPECT_EQ(dsn->charset, "latin1");
  EXPECT_EQ(dsn->collation, "");  // the character set's own
  EXPECT_EQ(dsn->timeout, std::chrono::seconds(90));
  // Options of the client itself (tls) are not session variables.
  EXPECT_EQ(dsn->SessionStatement(),
            "SET time_zone='+08:00', timestamp=1767225600, sql_mode=TRADITIONAL");

  // loc=Local resolves to the process's local zone, and True is accepted as well as true.
  auto local = ParseDsn("/db?loc=Local&parseTime=True");
  ASSERT_TRUE(local.Ok());
  EXPECT_EQ(local->loc, cctz::local_time_zone());
}

// Each bad dsn must fail with an error containing the given phrase and never the dsn's password.
// parseTime=true is required, so an empty dsn, a missing option and false are all refused. Session
// variable names must be plain identifiers. A value that is neither one well-formed quoted string
// nor a number is refused, which keeps text such as ;DROP TABLE out of the SET statement.
TEST(ParseDsn, Refusals) {
  struct Case {
    std::string dsn, says;
  } cases[] = {
      {"user:secret@tcp(localhost:3306)", "missing the slash"},
      {"user:secret@tcp(localhost:3306/db?parseTime=true", "missing closing parenthesis"},
      {"user:secret@udp(h)/db?parseTime=true", "unknown network udp"},
      {"user:secret@tcp(h:port)/db?parseTime=true", "invalid port"},
      {"", "parseTime"},
      {"user:secret@tcp(h)/db", "parseTime"},
      {"user:secret@tcp(h)/db?parseTime=false", "parseTime"},
      {"/db?parseTime=yes", "invalid boolean value \"yes\""},
      {"/db?parseTime=true&loc=Nowhere%2FCity", "unknown time zone Nowhere/City"},
      {"/db?parseTime=true&loc=%zz", "invalid URL escape"},
      {"/db?parseTime=true&timeout=soon", "invalid duration"},
      {"/db?parseTime=true&time-zone='%2B08:00'", "not a plain identifier"},
      {"/db?parseTime=true&x.y=1", "not a plain identifier"},
      {"/db?parseTime=true&time_zone=%27a%27b%27", "must be a number"},
      {"/db?parseTime=true&time_zone=1;DROP%20TABLE%20message", "must be a number"},
      {"/db?parseTime=true&time_zone='a\\'", "must be a number"},
      {"/db?parseTime=true&time_zone", "has no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto dsn = ParseDsn(c.dsn);
    ASSERT_FALSE(dsn.Ok());
    EXPECT_NE(dsn.Err().Text().find(c.says), std::string::npos) << dsn.Err().Text();
    EXPECT_EQ(dsn.Err().Text().find("secret"), std::string::npos) << dsn.Err().Text();
  }
}

// Durations are read exactly or refused: none may pass through a wrapped or
// undefined conversion on its way to the client library's seconds.
TEST(ParseDsn, Durations) {
  // timeout, readTimeout and writeTimeout each go through the same parser, which the inner loop
  // checks. Valid values become whole seconds rounded up, so 500ms and 0.5s give 1 and 1s999ms
  // gives 2. The ceiling is 2147483 s, which 596h31m23s reaches exactly as 2145600 + 1860 + 23.
  struct Case {
    std::string value;
    int64_t seconds;  // -1: refused
    std::string says;
  } cases[] = {
      {"0", 0, ""},
      {"0s", 0, ""},
      {"30s", 30, ""},
      {"1m30s", 90, ""},
      {"2h", 7200, ""},
      {"500ms", 1, ""},  // whole seconds, rounded up
      {"1500ms", 2, ""},
      {"0.5s", 1, ""},
      {".5m", 30, ""},
      {"1.5h", 5400, ""},
      {"1.000000000001s", 2, ""},  // a picosecond past a second still rounds up
      {"1.000000000000000s", 1, ""},
      {"1s999ms", 2, ""},
      {"596h31m23s", 2147483, ""},  // the client's limit itself
      {"2147483s", 2147483, ""},
      {"0000000000000000000000000000030s", 30, ""},
      {"2147484s", -1, "longer than the client's limit of 2147483s"},
      {"596h31m23.001s", -1, "longer than"},
      {"4294967296s", -1, "longer than"},  // 2^32 s: used to wrap to 0
      {"4294967297s", -1, "longer than"},
      {"99999999999999999999999s", -1, "longer than"},  // past any integer type
      {"18446744073709551617ms", -1, "longer than"},
      {"9223372036854775807h", -1, "longer than"},
      {"2000000s2000000s", -1, "longer than"},  // each part fits, the sum does not
      {"", -1, "invalid duration \"\""},
      {"soon", -1, "invalid duration"},
      {"30", -1, "invalid duration"},  // no unit
      {"-1s", -1, "invalid duration"},
      {"+1s", -1, "invalid duration"},
      {"1e3s", -1, "invalid duration"},
      {"1.2.3s", -1, "invalid duration"},
      {".s", -1, "invalid duration"},
      {"1us", -1, "invalid duration"},
      {"1 s", -1, "invalid duration"},
      {"nan", -1, "invalid duration"},
      {"infs", -1, "invalid duration"},
  };
  for (const auto& c : cases) {
    for (std::string option : {"timeout", "readTimeout", "writeTimeout"}) {
      SCOPED_TRACE(option + "=" + c.value);
      auto dsn = ParseDsn("u:secret@tcp(h)/db?parseTime=true&" + option + "=" + c.value);
      // A refused value must fail with a message that starts with the option's name and contains
      // the expected phrase; 2000000s2000000s is refused because its parts add up to 4000000 s.
      if (c.seconds < 0) {
        ASSERT_FALSE(dsn.Ok());
        // rfind from position 0 only matches at the very start, so this checks a prefix.
        EXPECT_EQ(dsn.Err().Text().rfind("invalid DSN: option " + option + ": ", 0), 0u)
            << dsn.Err().Text();
        EXPECT_NE(dsn.Err().Text().find(c.says), std::string::npos) << dsn.Err().Text();
        continue;
      }
      ASSERT_TRUE(dsn.Ok()) << dsn.Err().Text();
      // Picks the member that the current option fills; each is optional and must hold a value
      // after a successful parse.
      const auto& read = option == "timeout"       ? dsn->timeout
                         : option == "readTimeout" ? dsn->read_timeout
                                                   : dsn->write_timeout;
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->count(), c.seconds);
    }
  }
}

// RedactDsn replaces the password, from the first ':' to the last '@', with *** and leaves a dsn
// without a password unchanged. It also works on dsns that ParseDsn would refuse, such as one
// without the slash.
TEST(RedactDsn, LeavesThePasswordOut) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"user:secret@tcp(h:1)/db?parseTime=true", "user:***@tcp(h:1)/db?parseTime=true"},
      {"u:p:a@b@tcp(h)/db", "u:***@tcp(h)/db"},
      {"user:secret@tcp(h)", "user:***@tcp(h)"},
      {"u@tcp(h)/db", "u@tcp(h)/db"},
      {"/db?parseTime=true", "/db?parseTime=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDsn(c.dsn), c.want) << c.dsn;
}

}  // namespace
}  // namespace wxnotice::apiserver::dao
