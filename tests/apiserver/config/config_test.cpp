/*
 * Checks that Decode turns TOML text into a Config and that Load does the same for a file. Tables
 * such as [db], [log] and [wx] decode into members that stay empty unless their table appears,
 * while Http, Api and plain keys keep their defaults for anything not written. Unknown keys are
 * ignored. A value of the wrong type fails with an error naming its dotted key path, array indices
 * included. Load's errors name the file, and for a syntax error also the line.
 */
#include "apiserver/config/config.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace wxnotice::apiserver::config {
namespace {

// 0x10 is a hexadecimal TOML integer, so Active must read 16; port is not a Config key and must
// not make the decode fail.
TEST(Decode, FullDocument) {
  auto conf = Decode(R"(
listen = ":8080"
env = "dev"
port = 99                      # no such field: ignored
[db]
dsn = "u:p@tcp(127.0.0.1:3306)/notice?parseTime=true"
active = 0x10
idle = 2
idle_timeout = 300
addresses = ["127.0.0.1:43306", "db2:3306"]
[log]
level = "error"
file = "logs/app.log"
stdout = true
[wx]
appid = "wx0123456789abcdef"
secret = "s"
token = "tok"
encoding_aes_key = "k"
[http]
max_body_bytes = 10
)",
                     "conf.toml");
  ASSERT_TRUE(conf.Ok()) << conf.Err().Text();
  EXPECT_EQ(conf->Listen, ":8080");
  EXPECT_EQ(conf->Env, "dev");
  ASSERT_TRUE(conf->DB);
  EXPECT_EQ(conf->DB->Active, 16);
  EXPECT_EQ(conf->DB->IdleTimeout, 300);
  EXPECT_EQ(conf->DB->Addresses, (std::vector<std::string>{"127.0.0.1:43306", "db2:3306"}));
  ASSERT_TRUE(conf->Log);
  EXPECT_EQ(conf->Log->Level, "error");
  EXPECT_TRUE(conf->Log->Stdout);
  ASSERT_TRUE(conf->Wx);
  EXPECT_EQ(conf->Wx->Token, "tok");
  // The [wx] table leaves ApiBase out, so its default survives alongside the keys that are given.
  EXPECT_EQ(conf->Wx->ApiBase, "https://api.weixin.qq.com");
  // Http is a plain member, not an optional one: max_body_bytes overrides one field and
  // ReadHeaderTimeout keeps its default of 10.
  EXPECT_EQ(conf->Http.MaxBodyBytes, 10);
  EXPECT_EQ(conf->Http.ReadHeaderTimeout, 10);
}

TEST(Decode, AbsentAndEmptyTables) {
  // With no tables at all the optional members stay empty, yet defaults of plain keys such as
  // DevBindingUrl are still filled in.
  auto absent = Decode("", "c.toml");
  ASSERT_TRUE(absent.Ok());
  EXPECT_FALSE(absent->DB);
  EXPECT_FALSE(absent->Log);
  EXPECT_FALSE(absent->Wx);
  EXPECT_EQ(absent->DevBindingUrl, "http://127.0.0.1:8081/userwxopenid/binding");

  // A bare table header is enough to create the member; its keys then take empty or false values.
  auto empty = Decode("[db]\n[log]\n", "c.toml");
  ASSERT_TRUE(empty.Ok());
  ASSERT_TRUE(empty->DB);
  EXPECT_EQ(empty->DB->DSN, "");
  ASSERT_TRUE(empty->Log);
  EXPECT_FALSE(empty->Log->Stdout);  // a log table without stdout turns it off
}

TEST(Decode, KeysDifferingOnlyInCase) {
  // Neither [DB] nor DSN is spelled as the lowercase key, yet both still fill their fields.
  auto conf = Decode("Listen = \":1\"\nLISTEN = \":2\"\nlisten = \":3\"\n[DB]\nDSN = \"x\"\n", "c.toml");
  ASSERT_TRUE(conf.Ok());
  EXPECT_EQ(conf->Listen, ":3");  // the exact name wins
  ASSERT_TRUE(conf->DB);
  EXPECT_EQ(conf->DB->DSN, "x");
}

// Each document holds one value of the wrong type, and the error must name the path down to it.
// For example, the second [[api.tokens]] entry whose second sys_names element is 2 gives
// api.tokens[1].sys_names[1].
TEST(Decode, WrongTypesNameTheKey) {
  struct {
    std::string doc;
    std::string key;
  } cases[] = {
      {"[db]\nidle_timeout = \"5m\"\n", "db.idle_timeout"},
      {"[db]\nactive = 1.5\n", "db.active"},
      {"[db]\ndsn = 3\n", "db.dsn"},
      {"[db]\naddresses = \"127.0.0.1:3306\"\n", "db.addresses"},
      {"[log]\nstdout = \"true\"\n", "log.stdout"},
      {"db = \"x\"\n", "db"},
      {"listen = 80\n", "listen"},
      {"[api]\ntokens = \"t\"\n", "api.tokens"},
      {"[api]\ntokens = [1]\n", "api.tokens[0]"},
      {"[[api.tokens]]\nsys_names = \"farm\"\n", "api.tokens[0].sys_names"},
      {"[[api.tokens]]\nsys_names = [\"farm\"]\n[[api.tokens]]\nsys_names = [\"a\", 2]\n",
       "api.tokens[1].sys_names[1]"},
      {"[[api.tokens]]\ntoken = 7\n", "api.tokens[0].token"},
  };
  for (const auto& c : cases) {
    auto conf = Decode(c.doc, "c.toml");
    ASSERT_FALSE(conf.Ok()) << c.doc;
    EXPECT_NE(conf.Err().Text().find(c.key), std::string::npos) << conf.Err().Text();
  }
}

// Arrays of tables and arrays of strings: each element decoded as its own
// record or value, defaults kept for keys an element lacks.
TEST(Decode, ArraysOfTablesAndOfStrings) {
  // The second entry also carries other, an unknown key, which is skipped just like an unknown
  // top-level key.
  auto conf = Decode(R"(
[[api.tokens]]
token = "first"
sys_names = ["farm", "dairy"]

[[api.tokens]]
token_sha256 = "ab"
sys_names = []
other = 1
)",
                     "c.toml");
  ASSERT_TRUE(conf.Ok()) << conf.Err().Text();
  ASSERT_EQ(conf->Api.Tokens.size(), 2u);
  EXPECT_EQ(conf->Api.Tokens[0].Token, "first");
  EXPECT_EQ(conf->Api.Tokens[0].TokenSha256, "");
  EXPECT_EQ(conf->Api.Tokens[0].SysNames, (std::vector<std::string>{"farm", "dairy"}));
  EXPECT_EQ(conf->Api.Tokens[1].Token, "");
  EXPECT_EQ(conf->Api.Tokens[1].TokenSha256, "ab");
  EXPECT_TRUE(conf->Api.Tokens[1].SysNames.empty());

  // The inline form is the same array.
  auto inline_form = Decode(R"(api = { tokens = [ { token = "t", sys_names = ["x"] } ] })", "c.toml");
  ASSERT_TRUE(inline_form.Ok()) << inline_form.Err().Text();
  ASSERT_EQ(inline_form->Api.Tokens.size(), 1u);
  EXPECT_EQ(inline_form->Api.Tokens[0].SysNames, std::vector<std::string>{"x"});

  // An [api] table without tokens yields an empty list, not an error.
  auto absent = Decode("[api]\n", "c.toml");
  ASSERT_TRUE(absent.Ok());
  EXPECT_TRUE(absent->Api.Tokens.empty());
}

// Load must put the file's name in its error both when the file is missing and when it fails to
// parse.
TEST(Load, NamesTheFileOnFailure) {
  tests::TempDir dir;
  auto missing = Load((dir.Path() / "none.toml").string());
  ASSERT_FALSE(missing.Ok());
  EXPECT_NE(missing.Err().Text().find("none.toml"), std::string::npos);

  auto bad = Load(dir.Write("bad.toml", "listen = \n").string());
  ASSERT_FALSE(bad.Ok());
  EXPECT_NE(bad.Err().Text().find("bad.toml:1"), std::string::npos) << bad.Err().Text();
}

}  // namespace
}  // namespace wxnotice::apiserver::config
