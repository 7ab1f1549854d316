#include "middleware/notice/notice.h"

#include <chrono>

#include "pkg/http/client.h"

namespace wxnotice::middleware::notice {
namespace {

OfficialAccount& Current() {
  static OfficialAccount account;
  return account;
}

}  // namespace

void Init(const apiserver::config::Config& conf) {
  Current() = OfficialAccount(conf.Wx.value_or(apiserver::config::WxConfig{}));
  pkg::http::Timeouts timeouts;
  timeouts.connect = std::chrono::seconds(conf.Http.ConnectTimeout);
  timeouts.request = std::chrono::seconds(conf.Http.RequestTimeout);
  pkg::http::Configure(timeouts);
}

const OfficialAccount& ServerAcc() { return Current(); }

}  // namespace wxnotice::middleware::notice
