#pragma once

#include "apiserver/handlers/frame.h"
#include "apiserver/handlers/rate_limit.h"
#include "apiserver/service/callback.h"

namespace wxnotice::apiserver::handlers {

// GET /wx: the platform's server verification.
void tokenAuth(Context& c, const service::Callback& callback);
// POST /wx: an inbound message or event from the platform, signed within
// max_clock_skew seconds of this clock (any, when it is 0 or less).
void wxMessage(Context& c, const service::Callback& callback, int64_t max_clock_skew);
// The answer of GET /wx/code when no image could be made; the cause, which
// may name internal addresses, goes to the log only.
inline constexpr char kQRCodeFailed[] = "QR code unavailable";

// GET /wx/code: the binding QR image for a scene, at most limit's number a
// minute for one address (then 429 with Retry-After).
void getCode(Context& c, const service::Callback& callback, PerMinuteLimit& limit);

}  // namespace wxnotice::apiserver::handlers
