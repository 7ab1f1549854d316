#pragma once

#include <memory>

#include "apiserver/config/config.h"
#include "middleware/notice/client.h"

namespace wxnotice::middleware::notice {

// The official-account client of the `wx` settings (an absent table gives
// empty settings), its outbound requests bounded by the `http` settings.
// Makes no call and cannot fail. metrics, when given, must outlive it.
std::unique_ptr<OfficialAccount> NewOfficialAccount(const apiserver::config::Config& conf,
                                                    PlatformMetrics* metrics = nullptr);

// The outbound limits of the `http` settings.
pkg::http::Timeouts OutboundTimeouts(const apiserver::config::HttpConfig& http);

}  // namespace wxnotice::middleware::notice
