/*
 * Starts the wxsim program as a child process on a free loopback port and drives it through its
 * /_sim control endpoints. Every helper goes through Control, which sends one HTTP request with a
 * JSON content type and turns any status other than 200 into a std::runtime_error, so a test fails
 * at the call that the simulator refused. Reset clears what earlier calls set: faults, latency and
 * quotas.
 */
#include "tests/support/simulator.h"

#include <stdexcept>

#include "tests/support/http_client.h"

namespace wxnotice::tests {

// The port is chosen before the process starts and passed to it as -port. If another process takes
// that port in the meantime, the start-up check below fails.
Simulator::Simulator(Options options) : options_(std::move(options)), port_(FreePort()) {
  process_ = std::make_unique<Process>(
      BuiltProgram("wxsim"),
      std::vector<std::string>{"-port", std::to_string(port_), "-appid", options_.appid, "-secret",
                               options_.secret, "-token", options_.token, "-encoding_aes_key",
                               options_.encoding_aes_key, "-expires_in",
                               std::to_string(options_.expires_in), "-latency_ms",
                               std::to_string(options_.latency_ms)});
  // Both checks are needed. The log line shows that wxsim reached its listen step, and WaitForPort
  // shows that the socket accepts connections. The exception carries wxsim's stderr so that the
  // cause of a failed start is visible in the test output.
  if (!process_->WaitForOutput("wxsim listening on") || !WaitForPort(port_)) {
    throw std::runtime_error("wxsim did not start: " + process_->Stderr());
  }
}

std::string Simulator::Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json Simulator::Control(const std::string& method, const std::string& path,
                                  const std::string& body) const {
  auto response = HttpRequest(method, Base() + path, body, {"Content-Type: application/json"});
  // The message puts the body and the transport error side by side. When no answer came, the body
  // is empty and the error text explains the failure.
  if (response.status != 200) {
    throw std::runtime_error("wxsim " + method + " " + path + ": " +
                             std::to_string(response.status) + " " + response.body +
                             response.error);
  }
  // A 200 answer whose body is not JSON makes nlohmann::json::parse throw a parse_error, which
  // also fails the test.
  return nlohmann::json::parse(response.body);
}

void Simulator::Reset() const { Control("POST", "/_sim/reset", ""); }

void Simulator::RevokeTokens() const { Control("POST", "/_sim/revoke", ""); }

void Simulator::Inject(const Fault& fault) const {
  // errcode and body are added only when they are set. When both are absent, the simulator
  // receives only the fields that are always present.
  nlohmann::json order{{"path", fault.path},     {"count", fault.count},
                      {"status", fault.status}, {"delay_ms", fault.delay_ms},
                      {"hang", fault.hang},     {"truncate", fault.truncate}};
  if (fault.errcode) order["errcode"] = *fault.errcode;
  if (fault.body) order["body"] = *fault.body;
  Control("POST", "/_sim/fault", order.dump());
}

nlohmann::json Simulator::Requests(const std::string& path) const {
  // Paths such as /cgi-bin/token need no escaping inside a query.
  return Control("GET", "/_sim/requests" + (path.empty() ? "" : "?path=" + path), "");
}

nlohmann::json Simulator::Callback(const nlohmann::json& message) const {
  return Control("POST", "/_sim/callback", message.dump());
}

void Simulator::SetLatency(int ms) const {
  // The latency lasts until the next Reset, which restores the -latency_ms value that was given at
  // start-up.
  Control("POST", "/_sim/latency", nlohmann::json{{"ms", ms}}.dump());
}

void Simulator::SetQuota(const std::string& path, int64_t limit) const {
  Control("POST", "/_sim/quota", nlohmann::json{{"path", path}, {"limit", limit}}.dump());
}

nlohmann::json Simulator::Deliveries() const { return Control("GET", "/_sim/deliveries", ""); }

nlohmann::json Simulator::Duplicates() const { return Control("GET", "/_sim/duplicates", ""); }

nlohmann::json Simulator::Stats() const { return Control("GET", "/_sim/stats", ""); }

}  // namespace wxnotice::tests
