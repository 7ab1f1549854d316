// Start-up of the real binary: flags, the configuration file and the
// failures that end the process before it serves.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace wxnotice::tests {
namespace {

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
  dir.Write("blocker", "");
  dir.Write("bad_log.toml", "[db]\n[log]\nfile = \"blocker/sub/app.log\"\n");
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
  };
  for (const auto& c : cases) {
    auto run = Start(c.args, dir);
    EXPECT_EQ(run.status, 2) << c.names;
    EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "nothing is logged before the log is set up";
  }
}

}  // namespace
}  // namespace wxnotice::tests
