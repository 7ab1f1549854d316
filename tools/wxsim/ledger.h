#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The template messages the simulated platform delivered, with the
// platform's de-duplication by client_msg_id, so that tests can tell
// whether every recipient got a message exactly once.
namespace wxnotice::tools::wxsim {

class DeliveryLedger {
 public:
  using Clock = std::chrono::steady_clock;
  // The platform sends one message per (touser, client_msg_id) in this time.
  static constexpr std::chrono::minutes kWindow{10};

  // The msgid of the send that client_msg_id already delivered to touser
  // within the window, if any.
  std::optional<int64_t> Earlier(const std::string& touser, const std::string& client_msg_id,
                                 Clock::time_point now) const;
  // A delivered send (body: its JSON); client_msg_id may be empty. seq is
  // the request's number in the request record.
  void Delivered(uint64_t seq, const std::string& touser, const std::string& client_msg_id,
                 const nlohmann::json& body, int64_t msgid, Clock::time_point now);
  // A repeat of a client_msg_id, answered with the earlier msgid.
  void Suppressed(uint64_t seq, const std::string& touser, const std::string& client_msg_id,
                  int64_t msgid);

  // [{"seq","touser","template_id","client_msg_id","msgid","body"}], oldest first.
  nlohmann::json Deliveries() const;
  // {"suppressed":[{"seq","touser","client_msg_id","msgid"}],
  //  "repeated":[{"touser","body","count","seqs","msgids"}]}: "repeated"
  // lists every body (without client_msg_id) delivered to one user more
  // than once.
  nlohmann::json Duplicates() const;
  size_t DeliveredCount() const { return delivered_.size(); }
  size_t SuppressedCount() const { return suppressed_.size(); }
  void Clear();

 private:
  struct Sent {
    int64_t msgid;
    Clock::time_point at;
  };

  std::map<std::pair<std::string, std::string>, Sent> by_client_id_;
  std::vector<nlohmann::json> delivered_;
  std::vector<nlohmann::json> suppressed_;
};

}  // namespace wxnotice::tools::wxsim
