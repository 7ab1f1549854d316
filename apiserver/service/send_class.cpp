/*
 * Maps a platform send result to a SendClass, names each class, and computes the wait before the
 * next attempt after transient failures.
 */
#include "apiserver/service/send_class.h"

#include <algorithm>

#include "apiserver/service/platform_errcodes.h"

namespace wxnotice::apiserver::service {

using Failure = middleware::notice::ApiResult::Failure;

SendClass Classify(const middleware::notice::ApiResult& result) {
  switch (result.failure) {
    case Failure::kNone:
      return SendClass::kSent;
    case Failure::kToken:
      return SendClass::kTokenUnavailable;
    case Failure::kTransport:
    case Failure::kBroken:
      return SendClass::kTransient;
    case Failure::kStatus:
      // 429 counts as transient, like 5xx and other non-4xx statuses; every other 4xx is
      // permanent.
      return result.status >= 400 && result.status < 500 && result.status != 429
                 ? SendClass::kPermanent
                 : SendClass::kTransient;
    // A refusal falls through to the errcode table, and an errcode with no row there counts as
    // transient.
    case Failure::kRefused:
      break;
  }
  const PlatformErrcode* row = FindPlatformErrcode(result.errcode);
  return row ? row->send_class : SendClass::kTransient;
}

std::string_view ClassName(SendClass c) {
  switch (c) {
    case SendClass::kSent: return "sent";
    case SendClass::kPermanent: return "permanent";
    case SendClass::kQuota: return "quota";
    case SendClass::kTransient: return "transient";
    case SendClass::kTokenUnavailable: return "token";
  }
  return "transient";
}

std::chrono::minutes Backoff(int64_t failed_attempts) {
  // One failed attempt gives shift 0 (1 minute), 3 give 4 minutes; 7 or more clamp to shift 6, and
  // its 64 minutes are capped at 60. Zero or negative counts give 1 minute.
  int64_t shift = std::clamp<int64_t>(failed_attempts - 1, 0, 6);
  return std::chrono::minutes(std::min<int64_t>(int64_t{1} << shift, 60));
}

}  // namespace wxnotice::apiserver::service
