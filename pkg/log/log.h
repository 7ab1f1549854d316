#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/format.h"
#include "pkg/util/record.h"

// The one leveled log of the process. Lines read
//   2024/05/01 08:00:00 message.cpp:42: [INFO] text
// with the file and line of the code that made the entry.
namespace wxnotice::pkg::log {

// The `log` table of the configuration file.
struct Config {
  std::string Level;
  std::string File;
  bool Stdout = false;
  // "full" writes users' phone numbers and openids as they are; anything
  // else masks them (see MaskPersonalData).
  std::string PersonalData = "masked";
  // Each value formatted into a line is cut to this many bytes, with the
  // count of the bytes left out; 0 or less: no cut.
  int64_t MaxFieldBytes = 4096;

  static constexpr auto Fields() {
    using util::F;
    return std::make_tuple(F("Level", &Config::Level, "level"), F("File", &Config::File, "file"),
                           F("Stdout", &Config::Stdout, "stdout"),
                           F("PersonalData", &Config::PersonalData, "personal_data"),
                           F("MaxFieldBytes", &Config::MaxFieldBytes, "max_field_bytes"));
  }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual util::MaybeError Close() = 0;
  virtual void Log(std::string_view level, std::string_view message,
                   const std::source_location& where) = 0;
};

// A handler that passes every entry to each of its handlers in order.
class Handlers : public Handler {
 public:
  explicit Handlers(std::vector<std::unique_ptr<Handler>> list) : list_(std::move(list)) {}
  util::MaybeError Close() override;
  void Log(std::string_view level, std::string_view message,
           const std::source_location& where) override;

 private:
  std::vector<std::unique_ptr<Handler>> list_;
};

std::unique_ptr<Handler> NewStdHandler();
// A handler writing to base_path + "." + the local date, switching files at
// the first entry of each day. Fails when base_path ends with "/" or the
// first file cannot be opened.
util::Result<std::unique_ptr<Handler>> NewFileHandler(std::string base_path);

// The command-line flags that override the settings: a non-empty level
// or file replaces the setting's; to_stdout false turns standard output off.
struct Flags {
  std::string level;
  std::string file;
  bool to_stdout = true;
};

// Chooses the level and outputs from settings (none: info on standard
// output) and the flags. Returns the error that must stop start-up. Until
// Init runs, and after Close, every entry is dropped.
util::MaybeError Init(std::optional<Config> settings, const Flags& flags = {});
// Closes the outputs; later entries are dropped.
void Close();

// text with users' personal data masked: a mainland mobile number (11
// digits from "1", standing alone) keeps its first 3 and last 4 digits, an
// openid (28 letters, digits, "-" or "_" from "o", standing alone) its
// first 6 characters.
std::string MaskPersonalData(std::string_view text);

// Whether an entry at level would be written now.
bool Enabled(std::string_view level);
// Passes a finished entry to the handlers. ERROR and WARN entries repeating
// the text of one written from the same place less than a second ago are
// left out; the next one written from there tells how many were.
void Emit(std::string_view level, std::string_view message, const std::source_location& where);

// text as one value of a log line: cut to `limit` bytes (0: no cut, never
// inside a UTF-8 character) with the count of the bytes left out, and its
// control characters escaped (\n, \r, \t, \x00), so that text from
// outside can neither start a line of its own nor flood one.
std::string SafeField(std::string_view text, size_t limit);

// The bound of one value set by Init (0: none).
size_t FieldLimit();

// Sprintf and Sprint whose every value passes through SafeField with the
// configured bound; the format text itself is written as it stands.
std::string FormatFields(std::string_view format, const util::FormatArg* args, size_t count);
std::string JoinFields(const util::FormatArg* args, size_t count);

// A format text that remembers where it was written.
struct Format {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Format(const S& text,  // NOLINT: implicit by design
         std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

template <class... A>
void logf(std::string_view level, const Format& format, const A&... args) {
  if (!Enabled(level)) return;
  if constexpr (sizeof...(A) == 0) {
    Emit(level, format.text, format.where);  // no values: the text as written
  } else {
    std::array<util::FormatArg, sizeof...(A)> erased{util::MakeFormatArg(args)...};
    Emit(level, FormatFields(format.text, erased.data(), erased.size()), format.where);
  }
}

template <class... A>
void Infof(const Format& format, const A&... args) {
  logf("INFO", format, args...);
}

template <class... A>
void Debugf(const Format& format, const A&... args) {
  logf("DEBUG", format, args...);
}

template <class... A>
void Warnf(const Format& format, const A&... args) {
  logf("WARN", format, args...);
}

template <class... A>
void Errorf(const Format& format, const A&... args) {
  logf("ERROR", format, args...);
}

// Info(operands...): the operands joined by the default form, a blank
// between two neighbours when neither is a text.
template <class... A>
struct Info {
  explicit Info(const A&... args, std::source_location where = std::source_location::current()) {
    if (!Enabled("INFO")) return;
    std::array<util::FormatArg, sizeof...(A)> erased{util::MakeFormatArg(args)...};
    Emit("INFO", JoinFields(erased.data(), erased.size()), where);
  }
};
template <class... A>
Info(const A&...) -> Info<A...>;

}  // namespace wxnotice::pkg::log
