#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "apiserver/config/config.h"
#include "middleware/notice/answer.h"
#include "middleware/notice/metrics.h"
#include "pkg/http/client.h"
#include "pkg/util/error.h"

namespace wxnotice::middleware::notice {

// What a platform call hands back: the platform's answer text whenever it
// answered with status 200 (also beside an error, such as a refusal with a
// non-zero errcode), and the error. After a transport failure or another
// status the answer is empty.
//
// Beside the error, how the call ended, for callers that act on the kind
// of failure (a reminder to retry or to give up).
struct ApiResult {
  enum class Failure {
    kNone,       // accepted
    kToken,      // no access token could be had (refused or unreachable)
    kTransport,  // no answer came
    kStatus,     // an HTTP status other than 200 (in status)
    kBroken,     // an answer that does not read as the platform's
    kRefused,    // the platform's errcode (in errcode)
  };

  std::string answer;
  pkg::util::MaybeError err;
  Failure failure = Failure::kNone;
  long status = 0;      // of the last answer; 0: none came
  int64_t errcode = 0;  // with kRefused
};

// The User-Agent of the API requests.
inline constexpr char kUserAgent[] = "wxnotice-notice/1.0";

// The official-account client: the account's settings, the cached access
// token and the two API calls. Safe for concurrent use; it holds no
// per-call state. Building one makes no call to the platform. Concurrent
// callers that miss the token cache fetch one token, under the client's
// refresh lock.
//
// Each request, repeat and token fetch writes one INFO line; none shows the
// AppSecret or the access token (a logged address leaves out its query).
class OfficialAccount {
 public:
  // metrics, when given, must outlive the client.
  explicit OfficialAccount(apiserver::config::WxConfig settings = {},
                           pkg::http::Timeouts timeouts = {}, PlatformMetrics* metrics = nullptr);
  OfficialAccount(const OfficialAccount&) = delete;
  OfficialAccount& operator=(const OfficialAccount&) = delete;

  // Sends the template-message document msg unchanged. No error means the
  // platform accepted it. Errors, wrapped "notice.MsgTemplate{}": "access
  // token expire", "system busy", the platform's whole answer, "Status ...",
  // a decoder error, a token error (see AccessToken), a cache deletion
  // error or a transport failure.
  ApiResult MsgTemplate(std::string_view msg) const;

  // Creates a temporary QR code (three days) whose scene is sceneStr; on
  // success the answer holds `ticket`. Errors as MsgTemplate, wrapped
  // "notice.CreateQRCode==".
  ApiResult CreateQRCode(std::string_view sceneStr) const;

  // Makes sure an access token is at hand (fetching one when the cache has
  // none), so that a batch of calls learns at once that none can be had.
  pkg::util::MaybeError PrepareToken() const {
    auto token = AccessToken();
    return token ? std::nullopt : pkg::util::MaybeError(token.Err());
  }

  const std::string& AppID() const { return settings_.AppID; }
  const std::string& Token() const { return settings_.Token; }
  const std::string& EncodingAESKey() const { return settings_.EncodingAESKey; }
  // The QR-image address: the mp base followed by /cgi-bin/showqrcode.
  std::string QRImageAddress() const;
  // The limits of every outbound request made for this account.
  const pkg::http::Timeouts& Timeouts() const { return timeouts_; }

 private:
  // Sends one API request with its repeats (a rejected token: once with a
  // new token; a busy platform: once unchanged), at most three sends.
  ApiResult Send(std::string_view path, std::string_view body) const;

  // The cached token, or a new one fetched under the refresh lock. Callers
  // that waited for the lock while a fetch failed get its error rather
  // than fetching again: a platform that refuses the account is asked once
  // per wave of callers, not once per caller. Errors: "GET <address> RETURN <status>", "Unmarshal error
  // <answer>", the token answer itself when it holds no token, or a
  // transport failure.
  pkg::util::Result<std::string> AccessToken() const;

  // One POST of an API request, logged without its query.
  pkg::util::Result<pkg::http::Response> Post(const std::string& address, std::string_view body,
                                              std::string_view what) const;
  // One POST of body to address (the API path's), judged and counted.
  pkg::util::Result<Judged> Attempt(std::string_view path, const std::string& address,
                                           std::string_view body, std::string_view what) const;

  const apiserver::config::WxConfig settings_;
  const pkg::http::Timeouts timeouts_;
  PlatformMetrics* const metrics_;
  mutable std::mutex refresh_;
  // Under refresh_: fetches done, and the error of the last one (if it failed).
  mutable uint64_t fetches_ = 0;
  mutable pkg::util::MaybeError last_fetch_error_;
};

}  // namespace wxnotice::middleware::notice
