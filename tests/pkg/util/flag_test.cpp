/*
 * Checks FlagSet by parsing argument lists against the four flags conf, level, file and stdout.
 * Parse returns an empty status when the program should go on and a status number when it should
 * stop. Messages and usage go to the stream it is given, captured here into Parsed.err. The cases
 * fix which spellings are taken, where parsing stops and what is printed on failure.
 */
#include "pkg/util/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace wxnotice::pkg::util {
namespace {

struct Parsed {
  std::optional<int> status;
  std::string conf, level;
  bool out;
  std::string err;
};

// A new FlagSet per call, so no value from an earlier case leaks into the next; the values behind
// what String and Bool return are read after Parse has filled them.
Parsed Parse(std::vector<std::string> args) {
  FlagSet set;
  auto conf = set.String("conf", "conf.toml", "default config path");
  auto level = set.String("level", "", "log level");
  set.String("file", "", "log will print into file {log}");
  auto out = set.Bool("stdout", true, "log will print into stdout");
  std::ostringstream err;
  auto status = set.Parse(args, err, "prog");
  return {status, *conf, *level, *out, err.str()};
}

// Flags come out sorted by name. Only non-empty defaults are shown: conf's string quoted and
// stdout's true. Bool flags carry no type word.
constexpr char kUsage[] =
    "Usage of prog:\n"
    "  -conf string\n"
    "    \tdefault config path (default \"conf.toml\")\n"
    "  -file string\n"
    "    \tlog will print into file {log}\n"
    "  -level string\n"
    "    \tlog level\n"
    "  -stdout\n"
    "    \tlog will print into stdout (default true)\n";

// A bool flag takes a value only after =, so in -stdout false the word false is the first non-flag
// argument and parsing stops there. Parsing also stops at run and at a lone -, and after --. Of
// two settings the later wins, and a string flag takes the next argument even when it starts with
// a dash.
TEST(FlagSet, AcceptedSyntax) {
  struct {
    std::vector<std::string> args;
    std::string conf, level;
    bool out;
  } cases[] = {
      {{}, "conf.toml", "", true},
      {{"-conf=/srv/a.toml", "-level=error"}, "/srv/a.toml", "error", true},
      {{"--conf", "b.toml"}, "b.toml", "", true},
      {{"-stdout=false"}, "conf.toml", "", false},
      {{"-stdout=F", "-stdout"}, "conf.toml", "", true},
      {{"-stdout", "false", "-conf=x"}, "conf.toml", "", true},  // stops at "false"
      {{"run", "-conf", "x.toml"}, "conf.toml", "", true},
      {{"-", "-conf=x"}, "conf.toml", "", true},
      {{"--", "-conf=x"}, "conf.toml", "", true},
      {{"-conf=a", "-conf=b"}, "b", "", true},
      {{"-conf="}, "", "", true},
      {{"-level", "-conf"}, "conf.toml", "-conf", true},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    EXPECT_FALSE(got.status) << got.err;
    EXPECT_EQ(got.conf, c.conf);
    EXPECT_EQ(got.level, c.level);
    EXPECT_EQ(got.out, c.out);
  }
}

// -h and --help print only the usage and ask for exit status 0; every other failure prints its
// message, then the usage, and asks for 2.
TEST(FlagSet, FailuresPrintMessageAndUsage) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"---conf"}, 2, "bad flag syntax: ---conf\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"-conf"}, 2, "flag needs an argument: -conf\n"},
      {{"-stdout=yes"}, 2, "invalid boolean value \"yes\" for -stdout: parse error\n"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    ASSERT_TRUE(got.status) << c.args[0];
    EXPECT_EQ(*got.status, c.status);
    EXPECT_EQ(got.err, c.message + kUsage);
  }
}

}  // namespace
}  // namespace wxnotice::pkg::util
