#pragma once

#include "apiserver/config/config.h"
#include "middleware/notice/client.h"

namespace wxnotice::middleware::notice {

// Builds the process-wide official-account client from the `wx` settings
// (an absent table gives empty settings) and sets the time limits of all
// outbound HTTP requests from the `http` settings. Called once during
// start-up, before other threads exist; makes no call and cannot fail.
void Init(const apiserver::config::Config& conf);

// The process-wide client; empty settings until Init has run.
const OfficialAccount& ServerAcc();

}  // namespace wxnotice::middleware::notice
