// The service's entry point: flags, configuration, then start-up in a
// fixed order. Any failure before serving ends the process with status 2.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "apiserver/config/config.h"
#include "apiserver/server/server.h"
#include "apiserver/service/service.h"
#include "middleware/notice/notice.h"
#include "pkg/log/log.h"
#include "pkg/util/flag.h"

namespace {

// Ends the process at once: the scheduler's threads may be running, so no
// static object is destroyed under them.
[[noreturn]] void Fail(const std::string& text) {
  std::cerr << text << std::endl;
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wxnotice;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = pkg::util::FlagSet::CommandLine().Parse(args, std::cerr, argv[0])) {
    return *status;
  }
  if (auto err = apiserver::config::Init()) Fail(err->Text());
  const auto& conf = *apiserver::config::Conf;

  middleware::notice::Init(conf);
  if (auto err = pkg::log::Init(conf.Log)) Fail(err->Text());

  auto service = apiserver::service::New(conf);
  if (!service) Fail(service.Err().Text());

  auto err = apiserver::server::Init(**service, conf);
  Fail(err ? err->Text() : "server stopped");
}
