#pragma once

#include <string>

#include "apiserver/handlers/frame.h"
#include "pkg/util/error.h"
#include "pkg/util/json.h"

namespace wxnotice::apiserver::handlers {

// Answers with the envelope Response, its code also the HTTP status:
// without error {"success":true,"code":200,"message":"ok","data":...};
// with one {"success":false,"code":<status>,"message":<error text>,
// "data":...}, the status by the error's code (400 unless the code says
// otherwise: 401 unauthenticated, 403 permission denied, 422 failed
// precondition). data is null when there is none. An error the database
// caused (codes unavailable, aborted, deadline exceeded) is answered with
// Unavailable instead; an abandoned one gets no answer (the connection is
// closed). Throws pkg::util::JsonEncodeError when data cannot be encoded.
void AnswerEnvelope(Context& c, pkg::util::AnyJson data, const pkg::util::MaybeError& err);

// The JSON text AnswerEnvelope answers for data without error.
std::string OkEnvelope(pkg::util::AnyJson data);

}  // namespace wxnotice::apiserver::handlers
