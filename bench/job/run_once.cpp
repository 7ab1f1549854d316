// job_run_once: one timed run of the reminder job, for bench/job/run.sh.
// Builds the service from a configuration file as start-up does (log,
// official-account client, database pool) but starts no scheduler, so
// exactly the runs asked for happen: the due selection alone (unless
// --run-only), then one whole SendMessage.
//
//   job_run_once CONF [--run-only]
//   job_run_once --print-sql
//
// Prints "selection_ms <ms> rows <rows>" and "run_ms <ms> cpu_ms <ms>",
// the latter the CPU time (user and system) of this process during the
// run. Ends with status 1 when the configuration, the log or the database
// cannot be set up, or the selection fails. --print-sql prints the
// statements of a run, one per line after its name and a tab: "join",
// "where" and "rule" (the due rules' pieces), "candidates" (the read of the
// due ids), "claim" (the update that takes them, here of one id) and
// "advance".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "apiserver/config/config.h"
#include "apiserver/dao/dao.h"
#include "apiserver/service/delivery_store.h"
#include "apiserver/service/message_types.h"
#include "apiserver/service/reminders.h"
#include "middleware/notice/notice.h"
#include "pkg/log/log.h"

namespace {

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double CpuMillis() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto millis = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return millis(usage.ru_utime) + millis(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wxnotice;
  if (argc == 2 && std::string(argv[1]) == "--print-sql") {
    namespace service = apiserver::service;
    std::cout << "join\t" << service::kDueJoin << "\nwhere\t" << service::kDueWhere << "\nrule\t"
              << service::kDueRule << "\ncandidates\t" << service::CandidatesStatement(false) << "\nclaim\t"
              << service::ClaimStatement(1) << "\nadvance\t"
              << service::AdvanceStatement() << std::endl;
    return 0;
  }
  bool run_only = argc == 3 && std::string(argv[2]) == "--run-only";
  if (argc != 2 && !run_only) {
    std::cerr << "usage: " << argv[0] << " CONF [--run-only]" << std::endl;
    return 2;
  }
  auto conf = apiserver::config::Load(argv[1]);
  if (!conf) {
    std::cerr << conf.Err().Text() << std::endl;
    return 1;
  }
  auto account = middleware::notice::NewOfficialAccount(*conf);
  if (auto err = pkg::log::Init(conf->Log)) {
    std::cerr << err->Text() << std::endl;
    return 1;
  }
  auto db = apiserver::dao::New(*conf);
  if (!db) {
    std::cerr << db.Err().Text() << std::endl;
    return 1;
  }
  apiserver::service::MessageTypes types(*db, std::chrono::seconds(0));
  apiserver::service::Reminders reminders(*db, conf->Job, types, *account);

  auto start = std::chrono::steady_clock::now();
  if (!run_only) {
    auto due = reminders.QueryMsg();
    double selection_ms = MillisSince(start);
    if (!due) {
      std::cerr << due.Err().Text() << std::endl;
      return 1;
    }
    std::printf("selection_ms %.1f rows %zu\n", selection_ms, due->size());
  }

  start = std::chrono::steady_clock::now();
  double cpu_start = CpuMillis();
  reminders.SendMessage();
  std::printf("run_ms %.1f cpu_ms %.1f\n", MillisSince(start), CpuMillis() - cpu_start);
}
