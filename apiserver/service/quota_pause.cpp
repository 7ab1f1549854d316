// The reminder job's pause after the platform's errcode 45009 (the
// account's daily quota is used up): no instance sends until the next hour.

#include <chrono>

#include "apiserver/service/pause_store.h"
#include "apiserver/service/reminders.h"
#include "pkg/log/log.h"
#include "pkg/util/time.h"

namespace wxnotice::apiserver::service {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(pkg::util::ClockNow().time_since_epoch())
      .count();
}

// The start of the next hour on the service's clock, in ms.
int64_t NextHourMs() {
  constexpr int64_t kHour = 3600 * 1000;
  return (NowMs() / kHour + 1) * kHour;
}

}  // namespace

void Reminders::PauseForQuota() {
  paused_until_ms_ = NextHourMs();
  if (metrics_) metrics_->QuotaPause(true);
  // The quota is the account's: every instance meets it alike.
  if (auto err = service::PauseForQuota(*db_.DB, instance_id_)) {
    pkg::log::Errorf("%v", pkg::util::Error("SendMessage{share quota pause}=", *err));
  }
}

bool Reminders::QuotaPaused() {
  bool paused = NowMs() < paused_until_ms_;
  if (!paused) {
    auto shared = QuotaPauseHolds(*db_.DB);
    if (shared) {
      paused = *shared;
    } else {
      // The run goes on: its claim meets the same database and says so.
      pkg::log::Errorf("%v", pkg::util::Error("SendMessage{read quota pause}=", shared.Err()));
    }
  }
  if (metrics_) metrics_->QuotaPause(paused);
  if (paused) pkg::log::Infof("SendMessage{paused: the platform's daily quota is used up}");
  return paused;
}

}  // namespace wxnotice::apiserver::service
