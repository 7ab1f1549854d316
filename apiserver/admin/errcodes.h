#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apiserver/admin/i18n.h"

namespace wxnotice::apiserver::admin {

// What the platform's errcode of a failed send means, in words; for no
// errcode, that no answer of the platform came.
std::string ErrcodeInWords(std::optional<int64_t> errcode, Lang lang);

}  // namespace wxnotice::apiserver::admin
