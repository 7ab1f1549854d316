// Start-up of the real binary: flags, the configuration file and the
// failures that end the process before it serves.
#include <gtest/gtest.h>

#include <cctype>

#include "tests/support/process.h"

namespace wxnotice::tests {
namespace {

// The exact flag help apiserver writes to stderr, with program being the path it was started as;
// the tests compare it byte for byte, so any flag change must be mirrored here.
std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -conf string\n"
         "    \tdefault config path (default \"conf.toml\")\n"
         "  -file string\n"
         "    \tlog will print into file {log}\n"
         "  -level string\n"
         "    \tlog level\n"
         "  -stdout\n"
         "    \tlog will print into stdout (default true)\n";
}

struct Run {
  int status;
  std::string out, err;
};

// Runs in dir, so relative -conf names and the default conf.toml resolve inside the temporary
// directory; a process that never ends yields status -1.
Run Start(const std::vector<std::string>& args, const TempDir& dir) {
  Process p(BuiltProgram("apiserver"), args, {.cwd = dir.Path(), .env = {}});
  auto status = p.Wait();
  EXPECT_TRUE(status) << "apiserver did not end";
  return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

TEST(Startup, HelpAndUnknownFlags) {
  TempDir dir;
  std::string program = BuiltProgram("apiserver");
  auto help = Start({"-h"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, Usage(program));

  auto unknown = Start({"-x"}, dir);
  // An unknown flag exits with 2 and prints the error line followed by the same usage text.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "flag provided but not defined: -x\n" + Usage(program));
  EXPECT_EQ(unknown.out, "");
}

TEST(Startup, ConfigurationFailuresEndWithStatus2) {
  TempDir dir;
  dir.Write("bad_type.toml", "[db]\nidle_timeout = \"5m\"\n");
  dir.Write("no_db.toml", "listen = \"127.0.0.1:1\"\n");
  dir.Write("broken.toml", "listen = \n");
  dir.Write("x.toml", "[db]\n");
  // blocker is a plain file, so the log path blocker/sub/app.log in bad_log.toml cannot be created
  // beneath it.
  dir.Write("blocker", "");
  dir.Write("bad_log.toml", "[db]\n[log]\nfile = \"blocker/sub/app.log\"\n");
  dir.Write("bad_period.toml", "[db]\n[job]\nperiod = 7\n");
  dir.Write("no_period.toml", "[db]\n[job]\nperiod = 0\n");
  struct {
    std::vector<std::string> args;
    std::string names;
  } cases[] = {
      {{}, "conf.toml"},
      {{"run", "-conf", "x.toml"}, "conf.toml"},  // parsing stops at "run"
      {{"-conf=bad_type.toml"}, "db.idle_timeout"},
      {{"-conf", "broken.toml"}, "broken.toml"},
      {{"-conf", "no_db.toml"}, "database settings"},
      {{"-conf", "bad_log.toml"}, "blocker/sub"},
      {{"-conf", "bad_period.toml"}, "job.period: 7 seconds does not divide the minute"},
      {{"-conf", "no_period.toml"}, "job.period: 0 seconds"},
  };
  // Each case gives a substring that stderr must contain; the first fails because dir holds no
  // conf.toml, and the second fails for the same reason, since x.toml is never read.
  for (const auto& c : cases) {
    auto run = Start(c.args, dir);
    EXPECT_EQ(run.status, 2) << c.names;
    EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
    // Stdout must stay empty because each failure happens before logging starts.
    EXPECT_EQ(run.out, "") << "nothing is logged before the log is set up";
  }
}

// A bad [[api.tokens]] entry ends start-up naming the entry, and never
// shows a token.
TEST(Startup, BadAccessTokensEndWithStatus2NamingTheEntry) {
  const std::string secret = "s3cret-Value";
  // Sixty-four lowercase hexadecimal digits, the form token_sha256 accepts; the last case expects
  // it to be recognised as the same token as secret.
  const std::string digest = "ab793ec66d863f7ee02fffdca5da47129b266233250211cb5db6922462935faf";
  std::string upper = digest;
  // Same digits in upper case, so only the lowercase rule can reject it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string farm = "sys_names = [\"farm\"]\n";
  struct {
    std::string entries;
    std::string error;
  } cases[] = {
      {"token = \"" + secret + "\"\ntoken_sha256 = \"" + digest + "\"\n" + farm,
       "api.tokens[0]: set exactly one of token and token_sha256"},
      {farm, "api.tokens[0]: set exactly one of token and token_sha256"},
      {"token = \"" + secret + " x\"\n" + farm,
       "api.tokens[0].token: a bearer token holds only letters, digits and -._~+/ followed by any ="},
      {"token_sha256 = \"" + upper + "\"\n" + farm,
       "api.tokens[0].token_sha256: expected 64 lowercase hexadecimal digits"},
      {"token = \"" + secret + "\"\nsys_names = []\n", "api.tokens[0].sys_names: empty; the token could act for no system"},
      {"token = \"" + secret + "\"\n" + farm + "[[api.tokens]]\ntoken_sha256 = \"" + digest + "\"\n" + farm,
       "api.tokens[1]: the same token as api.tokens[0]"},
  };
  // A fresh directory per case; the [db] section with a dsn is present, so only the token entries
  // can fail, and an extra [[api.tokens]] header makes the repeated entry index 1.
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("t.toml", "[db]\ndsn = \"x\"\n[[api.tokens]]\n" + c.entries);
    auto run = Start({"-conf", "t.toml"}, dir);
    EXPECT_EQ(run.status, 2) << c.error;
    EXPECT_EQ(run.err, "t.toml: " + c.error + "\n");
    EXPECT_EQ(run.out, "");
    // The third case embeds secret in a rejected token, yet the error must not echo it.
    EXPECT_EQ(run.err.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace wxnotice::tests
