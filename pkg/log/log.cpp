/*
 * Runs the process-wide log. Init chooses the level, masking, field bound and outputs and stores
 * them in globals that Enabled, Emit and Close read. An entry passes through Emit, where ERROR and
 * WARN lines go through the Condenser first. Write then masks personal data and hands the line to
 * the Handlers, which pass it to standard output, a file named by the local date, or both. Each
 * output builds its line with a LineWriter, which adds the local time and the source file's base
 * name and line, then writes it. Close writes the condenser's pending counts before closing the
 * outputs.
 */
#include "pkg/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>

#include <cctz/time_zone.h>

#include "pkg/log/condense.h"
#include "pkg/util/time.h"

namespace wxnotice::pkg::log {
namespace {

// Enabled treats a name not in this map as 0, so such a level is written only at the debug
// threshold. Init falls back to info (1) for an unknown configured level.
const std::map<std::string, int, std::less<>> levelIndex = {
    {"debug", 0}, {"DEBUG", 0}, {"info", 1},  {"INFO", 1},
    {"warn", 2},  {"WARN", 2},  {"error", 3}, {"ERROR", 3},
};

// The log's entry points are free functions, so its outputs are the one
// piece of state the process shares: set by Init during start-up, before
// other threads exist, and dropped by Close after they have ended.
std::unique_ptr<Handler> h;
int defaultLevel = 1;
bool maskPersonalData = true;
size_t maxFieldBytes = 4096;
std::unique_ptr<Condenser> condenser;  // new with each Init

// Floods of these levels are condensed; info and debug lines tell of
// single requests and stay whole.
bool Condensed(std::string_view level) {
  return level == "ERROR" || level == "error" || level == "WARN" || level == "warn";
}

const cctz::time_zone& LocalZone() {
  // The zone is looked up once, and later changes to the system zone are not picked up.
  static const cctz::time_zone zone = cctz::local_time_zone();
  return zone;
}

// Builds "date time file:line: text\n" and writes it in one call.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void SetFd(int fd) { fd_ = fd; }  // under the owner's lock

  void Write(const std::source_location& where, std::string_view text) {
    std::lock_guard lock(mu_);
    // An fd_ of -1 means no file is open, as in a FileHandler before a successful roll or after
    // CloseFile, and the line is dropped.
    if (fd_ < 0) return;
    std::string line = Stamp(util::ClockNow());
    std::string_view file = where.file_name();
    // Only the base name is kept: "pkg/log/log.cpp" becomes "log.cpp".
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line.append(file);
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
    line.append(text);
    if (line.back() != '\n') line += '\n';
    const char* data = line.data();
    size_t left = line.size();
    // write may accept only part of the buffer. The loop continues from where it stopped and
    // retries after a signal interrupts it.
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the line is lost
      data += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  // "2006/01/02 15:04:05 ", formatted once a second: formatting costs more
  // than the rest of a line. Under mu_.
  const std::string& Stamp(std::chrono::system_clock::time_point now) {
    auto second = std::chrono::floor<std::chrono::seconds>(now);
    // stamp_.empty() covers the first call, when stamped_second_ still holds its default epoch
    // value.
    if (second != stamped_second_ || stamp_.empty()) {
      stamp_ = cctz::format("%Y/%m/%d %H:%M:%S ", second, LocalZone());
      stamped_second_ = second;
    }
    return stamp_;
  }

  std::mutex mu_;
  int fd_;
  std::chrono::sys_seconds stamped_second_{};
  std::string stamp_;
};

std::string Bracketed(std::string_view level, std::string_view message) {
  std::string text = "[";
  text.append(level);
  text += "] ";
  text.append(message);
  return text;
}

class StdoutHandler : public Handler {
 public:
  util::MaybeError Close() override { return std::nullopt; }
  void Log(std::string_view level, std::string_view message,
           const std::source_location& where) override {
    out_.Write(where, Bracketed(level, message));
  }

 private:
  LineWriter out_{STDOUT_FILENO};
};

class FileHandler : public Handler {
 public:
  explicit FileHandler(std::string base_path) : basePath(std::move(base_path)) {}
  ~FileHandler() override { Close(); }

  util::MaybeError Close() override {
    std::lock_guard lock(mu_);
    return CloseFile();
  }

  void Log(std::string_view level, std::string_view message,
           const std::source_location& where) override {
    std::lock_guard lock(mu_);
    roll();  // a failure leaves no file open and loses this line
    l.Write(where, Bracketed(level, message));
  }

  // Opens the file of the current local date unless it is open already.
  util::MaybeError roll() {
    // The date is taken in local time, so the file switches with the first entry after local
    // midnight.
    std::string date = cctz::format("%Y-%m-%d", util::ClockNow(), LocalZone());
    if (f >= 0) {
      if (date == fileFrag) return std::nullopt;
      CloseFile();
    }
    fileFrag = date;
    filePath = basePath + "." + date;
    // Directories are created only when the path holds a slash: "logs/app" creates "logs/" and
    // writes "logs/app.<date>".
    if (auto slash = basePath.rfind('/'); slash != std::string::npos) {
      std::error_code ec;
      std::filesystem::create_directories(basePath.substr(0, slash + 1), ec);
      if (ec) return util::Error("mkdir " + basePath.substr(0, slash + 1) + ": " + ec.message());
    }
    // O_APPEND places each write at the current end of the file, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return util::Error("open " + filePath + ": " + std::strerror(errno));
    f = fd;
    l.SetFd(fd);
    return std::nullopt;
  }

 private:
  util::MaybeError CloseFile() {
    if (f < 0) return std::nullopt;
    int rc = ::close(f);
    // f is reset even when close fails, so the descriptor is never closed twice.
    f = -1;
    l.SetFd(-1);
    if (rc != 0) return util::Error("close " + filePath + ": " + std::strerror(errno));
    return std::nullopt;
  }

  std::mutex mu_;  // over the day switch and the write
  LineWriter l{-1};
  int f = -1;
  std::string basePath;
  std::string filePath;
  std::string fileFrag;
};

// Hands a line to the outputs, personal data masked unless configured otherwise.
void Write(std::string_view level, std::string_view message, const std::source_location& where) {
  if (maskPersonalData) return h->Log(level, MaskPersonalData(message), where);
  h->Log(level, message, where);
}

}  // namespace

util::MaybeError Handlers::Close() {
  util::MaybeError last;
  // Every handler is closed, and the result of the last one is returned.
  for (auto& handler : list_) last = handler->Close();
  return last;
}

void Handlers::Log(std::string_view level, std::string_view message,
                   const std::source_location& where) {
  for (auto& handler : list_) handler->Log(level, message, where);
}

std::unique_ptr<Handler> NewStdHandler() { return std::make_unique<StdoutHandler>(); }

util::Result<std::unique_ptr<Handler>> NewFileHandler(std::string base_path) {
  // A trailing slash would leave no file name in front of the ".<date>" suffix.
  if (base_path.empty() || base_path.back() == '/') return util::Error("invalid base path");
  auto handler = std::make_unique<FileHandler>(std::move(base_path));
  // Opening the first file here turns a bad path into a start-up error instead of silently lost
  // lines.
  if (auto err = handler->roll()) return *err;
  return std::unique_ptr<Handler>(std::move(handler));
}

util::MaybeError Init(std::optional<Config> settings, const Flags& flags) {
  // With no settings, the level is info, there is no file, and standard output is on.
  if (!settings) settings = Config{"info", "", true};
  if (!flags.file.empty()) settings->File = flags.file;
  if (!flags.level.empty()) settings->Level = flags.level;
  auto level = levelIndex.find(settings->Level);
  defaultLevel = level == levelIndex.end() ? 1 : level->second;
  maskPersonalData = settings->PersonalData != "full";
  // Negative values become 0, which SafeField treats as no cut.
  maxFieldBytes = static_cast<size_t>(std::max<int64_t>(settings->MaxFieldBytes, 0));
  // A fresh condenser drops any counts from an earlier Init.
  condenser = std::make_unique<Condenser>();

  std::vector<std::unique_ptr<Handler>> list;
  // Standard output needs both the setting and the flag to be on.
  if (settings->Stdout && flags.to_stdout) list.push_back(NewStdHandler());
  if (!settings->File.empty()) {
    auto file = NewFileHandler(settings->File);
    // On failure h keeps its earlier value, so entries still go to the earlier outputs, or are
    // dropped if there were none.
    if (!file) return file.Err();
    list.push_back(std::move(*file));
  }
  h = std::make_unique<Handlers>(std::move(list));
  return std::nullopt;
}

void Close() {
  if (!h) return;
  // Pending counts go out through Write, so they are masked like other lines but skip the
  // condenser.
  for (auto& line : condenser->TakePending()) Write(line.level, line.text, line.where);
  h->Close();
  h.reset();
}

bool Enabled(std::string_view level) {
  if (!h) return false;
  auto it = levelIndex.find(level);
  return (it == levelIndex.end() ? 0 : it->second) >= defaultLevel;
}

size_t FieldLimit() { return maxFieldBytes; }

void Emit(std::string_view level, std::string_view message, const std::source_location& where) {
  if (!h) return;
  std::optional<std::string> admitted;
  // Admit sees the unmasked text, so masking never merges distinct lines. message then points into
  // admitted, which must stay alive until Write returns.
  if (Condensed(level)) {
    admitted = condenser->Admit(level, where, message, Condenser::Clock::now());
    if (!admitted) return;
    message = *admitted;
  }
  Write(level, message, where);
}

}  // namespace wxnotice::pkg::log
