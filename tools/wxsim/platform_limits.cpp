// The platform's pace and limits: latency, quotas, the template sends in
// flight, and the reports of what was delivered.
#include "tools/wxsim/platform.h"

#include <algorithm>

namespace wxnotice::tools::wxsim {

int Platform::Latency() const {
  std::lock_guard lock(mu_);
  return latency_ms_;
}

std::optional<std::string> Platform::SetLatency(const nlohmann::json& order) {
  // The range is checked on the 64-bit value before get<int>, so any accepted value fits an int;
  // 700000 and -5 are both refused.
  if (!order.is_object() || !order.contains("ms") || !order["ms"].is_number_integer() ||
      order["ms"].get<int64_t>() < 0 || order["ms"].get<int64_t>() > 600000) {
    return "latency is {\"ms\": 0..600000}";
  }
  std::lock_guard lock(mu_);
  latency_ms_ = order["ms"].get<int>();
  return std::nullopt;
}

std::optional<std::string> Platform::SetQuota(const nlohmann::json& order) {
  if (!order.is_object() || !order.contains("path") || !order["path"].is_string() ||
      !order["path"].get<std::string>().starts_with("/")) {
    return "a quota needs a \"path\" such as /cgi-bin/message/template/send";
  }
  if (!order.contains("limit") || !order["limit"].is_number_integer() ||
      order["limit"].get<int64_t>() < -1) {
    return "a quota needs a \"limit\": 0 or more, or -1 for none";
  }
  std::string path = order["path"];
  int64_t limit = order["limit"];
  std::lock_guard lock(mu_);
  if (limit == -1) {
    // A limit of -1 removes the quota; any other order replaces it and restarts used at 0, even
    // when the limit is unchanged.
    quotas_.erase(path);
  } else {
    quotas_[path] = Quota{limit, 0};
  }
  return std::nullopt;
}

nlohmann::json Platform::Deliveries() const {
  std::lock_guard lock(mu_);
  return ledger_.Deliveries();
}

nlohmann::json Platform::Duplicates() const {
  std::lock_guard lock(mu_);
  return ledger_.Duplicates();
}

nlohmann::json Platform::Stats() const {
  std::lock_guard lock(mu_);
  nlohmann::json quotas = nlohmann::json::object();
  for (const auto& [path, quota] : quotas_) {
    quotas[path] = {{"limit", quota.limit}, {"used", quota.used}};
  }
  return {{"in_flight", in_flight_},
          {"max_in_flight", max_in_flight_},
          {"latency_ms", latency_ms_},
          {"delivered", ledger_.DeliveredCount()},
          {"suppressed", ledger_.SuppressedCount()},
          {"quotas", quotas}};
}

std::optional<uint64_t> Platform::EnterFlight(const std::string& path) {
  if (path != kTemplateSendPath) return std::nullopt;
  std::lock_guard lock(mu_);
  // Only template sends are counted, and the peak stays until Reset: three overlapping sends leave
  // max_in_flight at 3 after all of them land.
  max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  // The current generation serves as the ticket.
  return generation_;
}

void Platform::LeaveFlight(uint64_t ticket) {
  std::lock_guard lock(mu_);
  // A send that entered before a Reset carries an older generation and is ignored, because Reset
  // already set in_flight_ to 0 and decrementing it would take it below zero.
  if (ticket == generation_) --in_flight_;
}

}  // namespace wxnotice::tools::wxsim
