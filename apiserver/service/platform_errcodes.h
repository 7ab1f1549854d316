#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "apiserver/service/send_class.h"

namespace wxnotice::apiserver::service {

// One errcode of the platform's answer to a template send: how the job
// treats a recipient that met it (its class decides whether it is tried
// again, and labels the send counter) and the words the operators read.
struct PlatformErrcode {
  int64_t errcode;
  SendClass send_class;
  std::string_view zh, en;
};

// The errcodes the job and the operators meet. One without a row is
// transient: tried again later, with backoff.
std::span<const PlatformErrcode> PlatformErrcodes();

// The row of errcode, or nullptr.
const PlatformErrcode* FindPlatformErrcode(int64_t errcode);

}  // namespace wxnotice::apiserver::service
