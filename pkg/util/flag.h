#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace wxnotice::pkg::util {

// A set of command-line flags: main declares them, then parses once.
//
// Syntax: -name or --name; a text flag takes "=value" or the next
// argument; a boolean flag is set by its name alone and takes another
// value only as "=value". Parsing stops at the first non-flag argument,
// at "-", or after "--".
class FlagSet {
 public:
  // The returned pointers stay valid for the life of the set.
  const std::string* String(std::string name, std::string fallback, std::string usage);
  const bool* Bool(std::string name, bool fallback, std::string usage);

  // Parses args (without the program name). Returns the exit status when
  // the process must end (0 after -h or -help, 2 on a bad argument), having
  // written the message and the usage text to err.
  std::optional<int> Parse(const std::vector<std::string>& args, std::ostream& err,
                           std::string_view program);

  std::string Usage(std::string_view program) const;

 private:
  struct Flag {
    std::string usage;
    bool is_bool = false;
    std::string text_default;
    bool bool_default = false;
    std::string text;
    bool boolean = false;
  };

  // Parses one argument at args[index]; advances index. Returns an error
  // message, "help", or nothing; sets stop when parsing ends here.
  std::optional<std::string> ParseOne(const std::vector<std::string>& args, size_t& index,
                                      bool& stop);

  std::map<std::string, std::unique_ptr<Flag>> flags_;  // ordered for the usage text
};

// Parses a boolean as the flag syntax accepts it.
std::optional<bool> ParseBool(std::string_view text);

// The text in double quotes with backslash escapes, as "%q" prints it.
std::string Quote(std::string_view text);

}  // namespace wxnotice::pkg::util
