#pragma once

#include "apiserver/server/context.h"

namespace wxnotice::apiserver::server {

// GET /wx: the platform's server verification.
void tokenAuth(Context& c);
// POST /wx: an inbound message or event from the platform.
void wxMessage(Context& c);
// GET /wx/code: the binding QR image for a scene.
void getCode(Context& c);

}  // namespace wxnotice::apiserver::server
