/*
 * Declares flags into an ordered map of heap-held records and hands back pointers into them, then
 * fills those records while walking the arguments. Parse calls ParseOne once per flag until the
 * arguments run out or ParseOne sets stop. Any message ParseOne returns becomes usage text plus an
 * exit status, and the message "help" is the only one that yields status 0. Quote escapes text for
 * error messages and for the defaults shown in the usage text.
 */
#include "pkg/util/flag.h"

#include "pkg/util/utf8.h"

namespace wxnotice::pkg::util {

// The pointer aims into the heap-held Flag rather than the map node, so adding later flags never
// moves it.
const std::string* FlagSet::String(std::string name, std::string fallback, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->usage = std::move(usage);
  flag->text_default = fallback;
  flag->text = std::move(fallback);
  const std::string* value = &flag->text;
  flags_[std::move(name)] = std::move(flag);
  return value;
}

const bool* FlagSet::Bool(std::string name, bool fallback, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->usage = std::move(usage);
  flag->is_bool = true;
  flag->bool_default = fallback;
  flag->boolean = fallback;
  const bool* value = &flag->boolean;
  flags_[std::move(name)] = std::move(flag);
  return value;
}

// Only the listed spellings match, case for case: "tRUE" or "yes" gives nullopt, which ParseOne
// reports as a parse error.
std::optional<bool> ParseBool(std::string_view text) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    auto [rune, width] = DecodeRune(text.substr(i));
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f || (rune == kRuneError && width == 1)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      // Steps exactly one byte, so each escaped byte is written on its own.
      width = 1;
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
  return out + "\"";
}

std::optional<std::string> FlagSet::ParseOne(const std::vector<std::string>& args, size_t& index,
                                             bool& stop) {
  const std::string& arg = args[index];
  // A lone "-" or any argument not starting with '-' stops parsing without being consumed, so
  // index still names it for the caller.
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;
    return std::nullopt;
  }
  size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++index;
      stop = true;
      return std::nullopt;
    }
  }
  std::string name = arg.substr(minuses);
  // Rejects forms such as "---x" and "-=x". The search below starts at 1, so a name always keeps
  // its first character.
  if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + arg;
  ++index;
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Only reached when no flag of that name is declared, so a declared "help" flag takes
    // precedence.
    if (name == "help" || name == "h") return std::string("help");
    return "flag provided but not defined: -" + name;
  }
  Flag& flag = *it->second;
  // A boolean never takes the next argument: in "-v false", v becomes true and "false" then stops
  // parsing as a non-flag.
  if (flag.is_bool) {
    if (!has_value) {
      flag.boolean = true;
    } else if (auto parsed = ParseBool(value)) {
      flag.boolean = *parsed;
    } else {
      return "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
    }
    return std::nullopt;
  }
  // The next argument is taken even if it starts with '-', so "-name -x" sets name to "-x".
  if (!has_value && index < args.size()) {
    value = args[index++];
    has_value = true;
  }
  if (!has_value) return "flag needs an argument: -" + name;
  // A flag given twice keeps the last value.
  flag.text = value;
  return std::nullopt;
}

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err,
                                  std::string_view program) {
  size_t index = 0;
  bool stop = false;
  while (index < args.size() && !stop) {
    auto failure = ParseOne(args, index, stop);
    if (!failure) continue;
    if (*failure == "help") {
      err << Usage(program);
      return 0;
    }
    err << *failure << '\n' << Usage(program);
    return 2;
  }
  return std::nullopt;
}

// Shows a default only when it is not the zero value: false and empty text print none, and a text
// default is quoted, as in (default ":80").
std::string FlagSet::Usage(std::string_view program) const {
  std::string out = "Usage of ";
  out.append(program);
  out += ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (!flag->is_bool) out += " string";
    out += "\n    \t" + flag->usage;
    if (flag->is_bool && flag->bool_default) {
      out += " (default true)";
    } else if (!flag->is_bool && !flag->text_default.empty()) {
      out += " (default " + Quote(flag->text_default) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace wxnotice::pkg::util
