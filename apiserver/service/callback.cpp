/*
 * Builds the callback component and logs, at start-up, which callback features the configured
 * account settings leave refused.
 */
#include "apiserver/service/callback.h"

#include "middleware/notice/callback_crypto.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::service {

// Keeps references to db and account, so both must outlive the component.
Callback::Callback(const dao::Dao& db, BindingSettings binding, const middleware::notice::OfficialAccount& account)
    : db_(db), binding_(std::move(binding)), account_(account) {}

void LogCallbackReadiness(const config::Config& conf) {
  // A config with no wx section is checked as a default WxConfig rather than skipped.
  const config::WxConfig wx = conf.Wx.value_or(config::WxConfig{});
  if (wx.Token.empty()) {
    pkg::log::Infof("callbacks on /wx are refused until wx.token is set");
  }
  if (!middleware::notice::DecodeAESKey(wx.EncodingAESKey)) {
    pkg::log::Infof("wx.encoding_aes_key is not 43 Base64 characters: encrypted replies are refused");
  }
}

}  // namespace wxnotice::apiserver::service
