/*
 * Runs child programs for tests with fork and execve, sending their output to files in a temporary
 * folder of each process's own. Also provides helpers for temporary folders, free ports, waiting
 * on ports and reading files. A Process keeps its pid and, once reaped, its exit status. Wait is
 * the only place that reaps. Stop and Signal check status_ first, so no signal goes to a pid that
 * has already been reaped.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wxnotice::tests {
std::string ReadFile(const std::filesystem::path& path) {
  // An unreadable or missing file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

std::filesystem::path MakeTempDir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  // mkdtemp replaces XXXXXX in place with unique characters and creates the folder.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 Options options)
    : dir_(MakeTempDir("wxnotice-proc-")) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Variables named in options.env are dropped from the inherited copy and added again below, so
    // they replace rather than duplicate: TMPDIR=/tmp with env {TMPDIR: /x} leaves only TMPDIR=/x.
    if (eq != std::string::npos && options.env.count(entry.substr(0, eq))) continue;
    env_text.push_back(entry);
  }
  for (const auto& [key, value] : options.env) env_text.push_back(key + "=" + value);
  // The argument and environment pointers are made before fork, so the child only uses memory that
  // is already prepared.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out_path = (dir_ / "stdout").string(), err_path = (dir_ / "stderr").string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In the child, stdin reads /dev/null, and stdout and stderr go to fresh, truncated files.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A failed chdir or execve exits with 127, which Wait reports as status 127.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips the parent's atexit handlers and does not flush the stdio buffers copied into
    // the child.
    _exit(127);
  }
}

Process::~Process() {
  // Stop runs before the folder and its output files are removed; removal errors are ignored.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  // Once reaped, the status is kept, because waitpid cannot report on the pid again.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit code is kept as is, and death by signal becomes 128 plus the signal: SIGTERM (15)
      // gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // A limit of 0 polls exactly once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::Stop() {
  // Does nothing when the process was already reaped or never got a pid.
  if (status_ || pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // SIGTERM gets 5 seconds; after that, SIGKILL gets another 5.
  if (!Wait(std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

void Process::Signal(int sig) {
  if (!status_ && pid_ > 0) kill(pid_, sig);
}

std::string Process::Stdout() const { return ReadFile(dir_ / "stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ / "stderr"); }

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Each pass rereads both whole files, every 10 ms.
    if (Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos) {
      return true;
    }
    // After the process ends, the files are checked once more, so output written just before the
    // exit still counts.
    if (Wait(std::chrono::milliseconds(0))) {
      return Stdout().find(needle) != std::string::npos ||
             Stderr().find(needle) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TempDir::TempDir() : path_(MakeTempDir("wxnotice-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& text) const {
  auto path = path_ / name;
  // Creates the subfolders in the name, so "a/b.toml" works.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel choose; getsockname reads the chosen port back before the socket is
  // closed, so the port can be taken again before use.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket is made for each try, since a socket whose connect failed cannot be used to try
    // again.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string BuiltProgram(const std::string& name) {
  // WXNOTICE_BINARY_DIR is fixed when the tests are compiled.
  return std::string(WXNOTICE_BINARY_DIR) + "/bin/" + name;
}

}  // namespace wxnotice::tests
