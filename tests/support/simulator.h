#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace wxnotice::tests {

// The platform simulator (tools/wxsim) running on a free loopback port for
// the life of the object. Every helper fails the test (by exception) when
// the simulator does not answer as its control API promises.
class Simulator {
 public:
  struct Options {
    std::string appid = "wx5e1a0c3b9d7f2a41";
    std::string secret = "7c2f9e4a1b8d3f6e0a5c9b2d4e7f1a3c";
    std::string token = "Zq7";
    std::string encoding_aes_key = "q3Xv9LmT2sRk8WnB5yHd1JcF6gPz0aEu4iOo7KtNbVE";
    int64_t expires_in = 7200;
    int latency_ms = 0;  // -latency_ms: what Reset() puts the latency back to
  };

  // A fault for the next `count` calls of `path` ("*": any path).
  struct Fault {
    std::string path = {};
    int count = 1;
    std::optional<int64_t> errcode = {};   // answer {"errcode":..,"errmsg":..}
    std::optional<std::string> body = {};  // answer this body as is (status 200 unless set)
    unsigned status = 0;                   // answer with this HTTP status instead
    int delay_ms = 0;                      // wait before answering
    bool hang = false;                     // never answer (until Reset)
    bool truncate = false;                 // announce more body than is sent, then close
  };

  Simulator() : Simulator(Options{}) {}
  explicit Simulator(Options options);

  const Options& Settings() const { return options_; }
  int Port() const { return port_; }
  std::string Base() const;  // "http://127.0.0.1:<port>"
  const Process& Proc() const { return *process_; }

  void Reset() const;
  void RevokeTokens() const;
  void Inject(const Fault& fault) const;
  // The recorded requests (objects with seq, time, method, target, path,
  // query, params, headers, body), only those of path unless it is empty.
  nlohmann::json Requests(const std::string& path = "") const;
  size_t Count(const std::string& path) const { return Requests(path).size(); }
  // Has the simulator send a callback (see tools/wxsim/callback.h for the
  // members of message) and returns its report.
  nlohmann::json Callback(const nlohmann::json& message) const;

  // Delays every platform answer by ms until the next Reset().
  void SetLatency(int ms) const;
  // After limit accepted calls of path, further calls get errcode 45009;
  // -1 lifts the quota. Reset() lifts every quota.
  void SetQuota(const std::string& path, int64_t limit) const;
  // The delivered template messages, oldest first: objects with seq,
  // touser, template_id, client_msg_id (null when absent), msgid, body.
  nlohmann::json Deliveries() const;
  // {"suppressed": repeats of a client_msg_id (seq, touser, client_msg_id,
  // msgid), "repeated": bodies delivered to one user more than once
  // (touser, body, count, seqs, msgids)}.
  nlohmann::json Duplicates() const;
  // {"in_flight","max_in_flight","latency_ms","delivered","suppressed","quotas"}.
  nlohmann::json Stats() const;

 private:
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body) const;

  Options options_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace wxnotice::tests
