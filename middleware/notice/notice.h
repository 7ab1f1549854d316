#pragma once

#include "apiserver/config/config.h"

namespace wxnotice::middleware::notice {

// Builds the process-wide official-account client from the `wx` settings.
void Init(const apiserver::config::Config& conf);

}  // namespace wxnotice::middleware::notice
