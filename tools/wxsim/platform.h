#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/wxsim/ledger.h"

// The simulated official-account platform: the API endpoints with the
// platform's answers and errcodes, a record of every request, faults
// injected on demand, and what a delivery engine is judged by: latency,
// quotas, de-duplication by client_msg_id and the sends in flight.
namespace wxnotice::tools::wxsim {

inline constexpr char kTemplateSendPath[] = "/cgi-bin/message/template/send";

struct Settings {
  std::string appid;
  std::string secret;
  std::string token;             // callback token
  std::string encoding_aes_key;  // 43 characters
  int64_t expires_in = 7200;     // of every access token handed out
  int latency_ms = 0;            // added to every platform answer
};

struct SimRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;
  std::string query;                           // raw, without "?"
  std::map<std::string, std::string> params;   // decoded, first value of each
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct SimResponse {
  unsigned status = 200;
  std::string content_type = "application/json; encoding=utf-8";
  std::string body;
};

// How to deliver an answer.
struct Action {
  SimResponse response;
  int delay_ms = 0;       // wait before answering
  bool hang = false;      // never answer
  bool truncate = false;  // promise more body than is sent, then close
};

// Splits a query into its decoded parameters ("+" is a blank, as in forms).
std::map<std::string, std::string> ParseQuery(std::string_view query);

class Platform {
 public:
  explicit Platform(Settings settings) : settings_(std::move(settings)) {}
  const Settings& settings() const { return settings_; }

  // Records request, applies the next fault of its path, answers it.
  Action Handle(const SimRequest& request);

  // The recorded requests, oldest first; only those of path unless empty.
  nlohmann::ordered_json Requests(std::string_view path) const;
  // Forgets requests, faults, deliveries, quotas and the in-flight
  // counts, puts the latency back to the setting and releases hung
  // requests; tokens and tickets stay valid.
  void Reset();
  // Makes every access token handed out so far invalid (errcode 40001).
  void RevokeTokens();
  // Queues a fault for the next "count" (default 1) calls of "path" ("*":
  // any): answer {"errcode","errmsg"}; or "status" with an error page; or
  // "body" as is, with "status" (default 200); wait "delay_ms" first;
  // "hang": never answer; "truncate": break the body off. Returns the
  // error text of a bad order.
  std::optional<std::string> AddFault(const nlohmann::json& order);
  nlohmann::json Faults() const;

  // Blocks a hung request until Reset, or until peer_gone() says the
  // client went away.
  void Hang(const std::function<bool()>& peer_gone);

  // How long every platform answer waits (the server does the waiting).
  int Latency() const;
  std::optional<std::string> SetLatency(const nlohmann::json& order);  // {"ms":N}
  // {"path","limit"}: after limit accepted calls of path, further calls
  // get 45009 until Reset or the next order for path; a limit of -1 lifts
  // it. Returns the error text of a bad order.
  std::optional<std::string> SetQuota(const nlohmann::json& order);

  nlohmann::json Deliveries() const;
  nlohmann::json Duplicates() const;
  // {"in_flight","max_in_flight","latency_ms","delivered","suppressed",
  //  "quotas":{path:{"limit","used"}}}
  nlohmann::json Stats() const;

  // A template send is being answered from EnterFlight (which returns a
  // ticket, nullopt for other paths) until LeaveFlight. Sends that began
  // before a Reset are not counted after it.
  std::optional<uint64_t> EnterFlight(const std::string& path);
  void LeaveFlight(uint64_t ticket);

 private:
  struct Fault {
    std::string path;  // "*": any path
    int remaining = 1;
    std::optional<int64_t> errcode;
    std::string errmsg;
    std::optional<std::string> body;  // answered as is (with status, default 200)
    unsigned status = 0;
    int delay_ms = 0;
    bool hang = false;
    bool truncate = false;
  };
  struct Ticket {
    std::string url;
    std::string scene;
  };
  struct Quota {
    int64_t limit = 0;
    int64_t used = 0;  // accepted calls since the quota was set
  };

  std::optional<Fault> TakeFault(const std::string& path);  // under mu_
  SimResponse WithinQuota(const SimRequest& request);       // under mu_
  SimResponse Route(const SimRequest& request);             // under mu_
  SimResponse IssueToken(const SimRequest& request);
  SimResponse SendTemplate(const SimRequest& request);
  SimResponse CreateQr(const SimRequest& request);
  SimResponse ShowQr(const SimRequest& request);
  std::optional<SimResponse> RejectToken(const SimRequest& request) const;

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  uint64_t generation_ = 0;  // bumped by Reset
  nlohmann::ordered_json records_ = nlohmann::ordered_json::array();
  std::deque<Fault> faults_;
  std::set<std::string> tokens_;
  std::map<std::string, Ticket> tickets_;
  int64_t next_msgid_ = 2000000001;
  int64_t next_qr_ = 1;
  int latency_ms_ = settings_.latency_ms;
  std::map<std::string, Quota> quotas_;
  DeliveryLedger ledger_;
  int64_t in_flight_ = 0;
  int64_t max_in_flight_ = 0;
};

}  // namespace wxnotice::tools::wxsim
