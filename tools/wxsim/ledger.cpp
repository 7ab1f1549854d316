/*
 * Records, for wxsim, every delivered template message and every delivery suppressed as a repeat.
 * It answers three questions: whether a (touser, client_msg_id) pair was delivered within kWindow,
 * the full list of deliveries, and the groups of identical bodies. Delivered must be called for
 * each accepted message so that Earlier can see its client_msg_id. Suppressed only adds to the
 * report. Clear drops all three records together.
 */
#include "tools/wxsim/ledger.h"

namespace wxnotice::tools::wxsim {
namespace {

nlohmann::json OrNull(const std::string& text) {
  // An empty client_msg_id is reported as JSON null, matching "absent" in the Deliveries report.
  return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

}  // namespace

std::optional<int64_t> DeliveryLedger::Earlier(const std::string& touser,
                                               const std::string& client_msg_id,
                                               Clock::time_point now) const {
  auto it = by_client_id_.find({touser, client_msg_id});
  // A pair that is older than kWindow, measured against the caller's now, no longer counts, and
  // the message would be delivered again.
  if (it == by_client_id_.end() || now - it->second.at >= kWindow) return std::nullopt;
  return it->second.msgid;
}

void DeliveryLedger::Delivered(uint64_t seq, const std::string& touser,
                               const std::string& client_msg_id, const nlohmann::json& body,
                               int64_t msgid, Clock::time_point now) {
  // Only messages with a client_msg_id can be found by Earlier later. A repeat of the same pair
  // overwrites the earlier msgid and time.
  if (!client_msg_id.empty()) by_client_id_[{touser, client_msg_id}] = {msgid, now};
  delivered_.push_back({{"seq", seq},
                        {"touser", touser},
                        {"template_id", body.value("template_id", "")},
                        {"client_msg_id", OrNull(client_msg_id)},
                        {"msgid", msgid},
                        {"body", body}});
}

void DeliveryLedger::Suppressed(uint64_t seq, const std::string& touser,
                                const std::string& client_msg_id, int64_t msgid) {
  suppressed_.push_back(
      {{"seq", seq}, {"touser", touser}, {"client_msg_id", client_msg_id}, {"msgid", msgid}});
}

nlohmann::json DeliveryLedger::Deliveries() const { return delivered_; }

nlohmann::json DeliveryLedger::Duplicates() const {
  // nlohmann::json keeps members sorted, so equal bodies dump alike
  // whatever order the client wrote them in.
  std::map<std::string, size_t> group_of;
  std::vector<nlohmann::json> groups;
  for (const auto& sent : delivered_) {
    nlohmann::json body = sent["body"];
    // client_msg_id is removed before comparing, so bodies that differ only in that id fall into
    // one group. The key is the dumped body alone.
    body.erase("client_msg_id");
    // A new body gets the next index in groups. Groups keep the order in which bodies first
    // appeared, and each group's touser is the one of its first delivery.
    auto [it, fresh] = group_of.try_emplace(body.dump(), groups.size());
    if (fresh) {
      groups.push_back({{"touser", sent["touser"]},
                        {"body", body},
                        {"count", 0},
                        {"seqs", nlohmann::json::array()},
                        {"msgids", nlohmann::json::array()}});
    }
    auto& group = groups[it->second];
    group["count"] = group["count"].get<int>() + 1;
    group["seqs"].push_back(sent["seq"]);
    group["msgids"].push_back(sent["msgid"]);
  }
  nlohmann::json repeated = nlohmann::json::array();
  for (auto& group : groups) {
    // Only groups that were delivered more than once are reported, so an empty "repeated" array
    // means every body was sent once.
    if (group["count"].get<int>() > 1) repeated.push_back(std::move(group));
  }
  return {{"suppressed", suppressed_}, {"repeated", repeated}};
}

void DeliveryLedger::Clear() {
  by_client_id_.clear();
  delivered_.clear();
  suppressed_.clear();
}

}  // namespace wxnotice::tools::wxsim
