/*
 * Runs a real Prometheus server for tests and reads results back over its HTTP API. The
 * constructor finds the binary on PATH and writes a one-target scrape config into the temporary
 * directory. It then starts the process on a free loopback port and waits twice: first for the
 * port to accept connections, then for /-/ready to answer 200. Query sends an instant query with
 * the PromQL percent-encoded and returns data.result. Value reduces that to one sample's number,
 * and WaitFor polls Value until a predicate holds or time runs out.
 */
#include "tests/cmd/apiserver/prometheus_server.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

namespace wxnotice::tests {
namespace {

// Percent-encodes everything but the unreserved characters, for a PromQL
// expression inside a query string.
std::string QueryEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Emits the high nibble and then the low one, so a space (0x20) becomes "%20" and '{' (0x7B)
      // becomes "%7B".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory, so the middle entry of
    // "/usr/bin::/bin" tries "./name".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Reached when PATH is unset or no entry holds an executable of that name.
  return "";
}

PrometheusServer::PrometheusServer(const std::string& target) : port_(FreePort()) {
  std::string program = FindOnPath("prometheus");
  if (program.empty()) throw std::runtime_error("prometheus is not on PATH");
  // scrape_timeout may not exceed the interval.
  auto config = dir_.Write("prometheus.yml",
                           "global:\n"
                           "  scrape_interval: 1s\n"
                           "  scrape_timeout: 1s\n"
                           "scrape_configs:\n"
                           "  - job_name: wxnotice\n"
                           "    static_configs:\n"
                           "      - targets: ['" + target + "']\n");
  // dir_ is declared before port_ and process_, so it already exists when its config and data
  // paths are passed here.
  process_ = std::make_unique<Process>(
      program, std::vector<std::string>{
                   "--config.file=" + config.string(),
                   "--storage.tsdb.path=" + (dir_.Path() / "data").string(),
                   "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
  // /-/ready answers 503 until the storage is open and the scraping runs.
  if (!WaitForPort(port_, std::chrono::seconds(30))) {
    throw std::runtime_error("prometheus did not listen: " + process_->Stderr());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (HttpRequest("GET", Base() + "/-/ready").status != 200) {
    // A zero-length Wait only checks whether the process has already ended, so a crashed server
    // fails at once instead of after the full 30 s.
    if (std::chrono::steady_clock::now() >= deadline || process_->Wait(std::chrono::milliseconds(0))) {
      throw std::runtime_error("prometheus did not become ready: " + process_->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

nlohmann::json PrometheusServer::Query(const std::string& promql) const {
  auto response = HttpRequest("GET", Base() + "/api/v1/query?query=" + QueryEscape(promql));
  if (response.status != 200) {
    throw std::runtime_error("query " + promql + ": " + std::to_string(response.status) + " " +
                             response.body + response.error);
  }
  // Both parse and at throw, on a body that is not JSON or has no data.result.
  return nlohmann::json::parse(response.body).at("data").at("result");
}

std::optional<double> PrometheusServer::Value(const std::string& promql) const {
  auto samples = Query(promql);
  // A selector that matches two series, or none yet, gives nullopt rather than picking one.
  if (samples.size() != 1) return std::nullopt;
  // "value": [<unix time>, "<number as text>"]
  return std::stod(samples[0].at("value").at(1).get<std::string>());
}

std::optional<double> PrometheusServer::WaitFor(const std::string& promql,
                                                const std::function<bool(double)>& wanted,
                                                std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto value = Value(promql);
    // The deadline is checked after querying, so even a zero limit queries once; the last value is
    // returned even when unwanted, so callers can report what was actually seen.
    if ((value && wanted(*value)) || std::chrono::steady_clock::now() >= deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace wxnotice::tests
