#pragma once

#include "apiserver/server/context.h"
#include "apiserver/server/rate_limit.h"
#include "apiserver/service/service.h"

namespace wxnotice::apiserver::server {

// GET /wx: the platform's server verification.
void tokenAuth(Context& c, service::Service& s);
// POST /wx: an inbound message or event from the platform.
void wxMessage(Context& c, service::Service& s);
// The answer of GET /wx/code when no image could be made; the cause, which
// may name internal addresses, goes to the log only.
inline constexpr char kQRCodeFailed[] = "QR code unavailable";

// GET /wx/code: the binding QR image for a scene, at most limit's number a
// minute for one address (then 429 with Retry-After).
void getCode(Context& c, service::Service& s, PerMinuteLimit& limit);

}  // namespace wxnotice::apiserver::server
