/*
 * Builds the account client from the whole configuration and turns the http settings' whole-second
 * limits into outbound timeouts.
 */
#include "middleware/notice/notice.h"

#include <chrono>

namespace wxnotice::middleware::notice {

pkg::http::Timeouts OutboundTimeouts(const apiserver::config::HttpConfig& http) {
  // For example, 5 and 30 give a 5 s connect limit and a 30 s request limit.
  return {std::chrono::seconds(http.ConnectTimeout), std::chrono::seconds(http.RequestTimeout)};
}

std::unique_ptr<OfficialAccount> NewOfficialAccount(const apiserver::config::Config& conf,
                                                    PlatformMetrics* metrics) {
  return std::make_unique<OfficialAccount>(conf.Wx.value_or(apiserver::config::WxConfig{}),
                                           OutboundTimeouts(conf.Http), metrics);
}

}  // namespace wxnotice::middleware::notice
