#include "apiserver/service/service.h"

#include "middleware/notice/callback_crypto.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::service {

Service* svc = nullptr;

namespace {

// Says at start-up what the callback path cannot do with these settings.
void LogCallbackReadiness(const config::Config& conf) {
  const config::WxConfig wx = conf.Wx.value_or(config::WxConfig{});
  if (wx.Token.empty()) {
    pkg::log::Infof("callbacks on /wx are refused until wx.token is set");
  }
  if (!middleware::notice::DecodeAESKey(wx.EncodingAESKey)) {
    pkg::log::Infof("wx.encoding_aes_key is not 43 Base64 characters: encrypted replies are refused");
  }
}

}  // namespace

pkg::util::Result<Service*> New(const config::Config& conf) {
  if (!conf.DB) return pkg::util::Error("missing database settings: the configuration has no [db] table");
  auto db = dao::New(conf);
  if (!db) return db.Err();
  static Service service;
  service.DB = std::move(*db);
  service.Con = &conf;
  svc = &service;
  LogCallbackReadiness(conf);
  JobInit();
  return svc;
}

}  // namespace wxnotice::apiserver::service
