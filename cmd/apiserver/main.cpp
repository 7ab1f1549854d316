// The service's entry point: flags, then the application, then serving
// until SIGTERM or SIGINT asks for a graceful stop.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/apiserver/app.h"
#include "pkg/log/log.h"
#include "pkg/util/flag.h"

namespace {

using Clock = std::chrono::steady_clock;

// Signals are taken by sigwait on the main thread alone: they are blocked
// before any other thread exists, and threads inherit the mask.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The next stop signal within limit, or 0.
int NextSignal(const sigset_t& set, std::chrono::milliseconds limit) {
  timespec wait{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000000};
  int sig = sigtimedwait(&set, nullptr, &wait);
  return sig > 0 ? sig : 0;
}

// Drains the app within the configured bound. The exit status: 0 when
// everything drained, 1 when the bound passed or a second signal came (the
// parts still busy are not waited for).
int Drain(wxnotice::cmd::App& app, const sigset_t& signals, int first) {
  using namespace wxnotice;
  auto bound = std::chrono::seconds(std::max<int64_t>(app.Conf().Http.ShutdownTimeout, 0));
  auto start = Clock::now();
  auto until = start + bound;
  pkg::log::Infof("shutdown: %s received, draining (at most %ds)", strsignal(first), bound.count());
  app.BeginDrain();
  while (!app.WaitDrained(std::min(until, Clock::now() + std::chrono::milliseconds(50)))) {
    if (int again = NextSignal(signals, std::chrono::milliseconds(0))) {
      pkg::log::Infof("shutdown: %s received again, exiting now; still busy: %s", strsignal(again),
                      app.BusySummary());
      return 1;
    }
    if (Clock::now() >= until) {
      pkg::log::Errorf("shutdown: drain bound of %ds passed; still busy: %s", bound.count(),
                       app.BusySummary());
      return 1;
    }
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  pkg::log::Infof("shutdown: drained in %dms: %s", took.count(), app.DrainedSummary());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wxnotice;
  pkg::util::FlagSet flags;
  const std::string* conf = flags.String("conf", "conf.toml", "default config path");
  const std::string* level = flags.String("level", "", "log level");
  const std::string* file = flags.String("file", "", "log will print into file {log}");
  const bool* to_stdout = flags.Bool("stdout", true, "log will print into stdout");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = flags.Parse(args, std::cerr, argv[0])) return *status;

  sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  cmd::AppOptions options{*conf, pkg::log::Flags{*level, *file, *to_stdout}, WXNOTICE_VERSION};
  auto app = cmd::App::Start(options);
  if (!app) {
    std::cerr << app.Err().Text() << std::endl;
    return 2;
  }
  int first = 0;
  while (first == 0) first = NextSignal(signals, std::chrono::hours(1));
  int status = Drain(**app, signals, first);
  if (status != 0) std::_Exit(status);  // busy parts are not waited for
  app->reset();
  return 0;
}
