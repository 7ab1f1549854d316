#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace wxnotice::tests {

// The full path of an executable found on PATH; empty when there is none.
std::string FindOnPath(const std::string& name);

// A real Prometheus server on a free loopback port that scrapes one target
// every second, with its data in a temporary folder, ended by its pid.
class PrometheusServer {
 public:
  // target is "host:port". Throws when prometheus is not on PATH or does
  // not become ready.
  explicit PrometheusServer(const std::string& target);

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const Process& Proc() const { return *process_; }

  // The samples of an instant query (the API's data.result).
  nlohmann::json Query(const std::string& promql) const;
  // The value of the query's only sample; nullopt when it has none or more.
  std::optional<double> Value(const std::string& promql) const;
  // Polls the query until its only sample satisfies wanted or limit passes;
  // returns the last value seen.
  std::optional<double> WaitFor(const std::string& promql, const std::function<bool(double)>& wanted,
                                std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;  // before the process: removed after it has ended
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace wxnotice::tests
