#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wxnotice::tests {

// A child process whose standard output and error go to files, so tests
// can wait for a line and read everything it wrote. The destructor ends
// the process (by its pid) if it still runs.
class Process {
 public:
  struct Options {
    std::filesystem::path cwd;                 // empty: the test's own
    std::map<std::string, std::string> env;  // added to the test's environment
  };

  Process(const std::string& program, const std::vector<std::string>& args, Options options);
  Process(const std::string& program, const std::vector<std::string>& args)
      : Process(program, args, Options{}) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits for the exit status; nullopt when the time runs out.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends SIGTERM, then SIGKILL, and reaps.
  void Stop();
  // Sends sig to the process while it runs.
  void Signal(int sig);

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the output holds needle; false when the time runs out or
  // the process ended without it.
  bool WaitForOutput(const std::string& needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // Writes text to the named file inside and returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

// A file's whole text; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The path of a program built beside the tests (set by CMake).
std::string BuiltProgram(const std::string& name);

}  // namespace wxnotice::tests
