#pragma once

#include "apiserver/server/context.h"
#include "apiserver/service/service.h"

namespace wxnotice::apiserver::server {

// GET /wx: the platform's server verification.
void tokenAuth(Context& c, service::Service& s);
// POST /wx: an inbound message or event from the platform.
void wxMessage(Context& c, service::Service& s);
// GET /wx/code: the binding QR image for a scene.
void getCode(Context& c, service::Service& s);

}  // namespace wxnotice::apiserver::server
