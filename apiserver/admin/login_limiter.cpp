/*
 * Counts wrong tokens per address and decides how each new sign-in from that address is answered.
 * A map of recent failure times and a set of addresses with an answer held back are both guarded
 * by one mutex. Admit and Failed first drop failures older than kWindow through Forget, so each
 * decision sees only the last minute. Past kFreeFailures failures, Admit lets one attempt through
 * at a time, and that attempt stays held until the caller calls Done.
 */
#include "apiserver/admin/login_limiter.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace wxnotice::apiserver::admin {

std::string LoginLimiter::KeyOf(const std::string& address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(address, ec);
  // Text that does not parse as an address, and any IPv4 address, is returned unchanged.
  if (ec || !parsed.is_v6()) return address;
  auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Clears the low 64 bits, so 2001:db8::1 and 2001:db8::2 both give "2001:db8::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

LoginLimiter::Admission LoginLimiter::Admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  Forget(Clock::now());
  auto it = failures_.find(address);
  if (it == failures_.end() || it->second.size() < kFreeFailures) return Admission::kNow;
  // insert fails when the address is already held, so a second attempt sent alongside the first
  // gets kBusy.
  return held_.insert(address).second ? Admission::kLater : Admission::kBusy;
}

void LoginLimiter::Done(const std::string& address) {
  std::lock_guard lock(mutex_);
  held_.erase(address);
}

void LoginLimiter::Failed(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  Forget(now);
  if (failures_.size() >= kMaxAddresses && !failures_.contains(address)) {
    // Many addresses at once: keep the map's size bounded, dropping the
    // address whose last failure is oldest.
    auto oldest = failures_.begin();
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      // back() is each address's newest failure; Forget leaves no empty deque, so back() always
      // has an element.
      if (it->second.back() < oldest->second.back()) oldest = it;
    }
    failures_.erase(oldest);
  }
  failures_[address].push_back(now);
}

void LoginLimiter::Forget(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
    // Addresses with no failure left are erased, so the map only holds addresses with failures
    // inside the window.
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
}

}  // namespace wxnotice::apiserver::admin
