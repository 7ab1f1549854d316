#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "middleware/notice/client.h"

namespace wxnotice::apiserver::service {

// What a template send's outcome means for its recipient.
enum class SendClass {
  kSent,              // accepted
  kPermanent,         // this recipient can never be sent it: failed, never retried
  kQuota,             // the account's daily quota is used up: sends pause until the next hour
  kTransient,         // worth another attempt at a later firing, with backoff
  kTokenUnavailable,  // no access token could be had: the run stops sending
};

// The class of a send's result, by the platform's answer:
//   accepted                                        -> kSent
//   an errcode                                      -> its class in
//                                                      PlatformErrcodes()
//   an HTTP 4xx status other than 429               -> kPermanent
//   a token that could not be fetched               -> kTokenUnavailable
//   anything else: 5xx, 429, no answer, a broken answer, an errcode
//   without a row                                   -> kTransient
SendClass Classify(const middleware::notice::ApiResult& result);

// "sent", "permanent", "quota", "transient", "token".
std::string_view ClassName(SendClass c);

// The wait before attempt n + 1 of a recipient whose n attempts failed
// transiently: 1, 2, 4 … minutes, at most 60.
std::chrono::minutes Backoff(int64_t failed_attempts);

}  // namespace wxnotice::apiserver::service
