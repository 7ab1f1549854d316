/*
 * Sends the account's API requests and keeps its access token. MsgTemplate and CreateQRCode pass a
 * body to Send. Send takes a token from AccessToken, builds the address with ApiAddress and sends
 * through Attempt, which posts via Post, judges the answer with JudgeAnswer and reports one metric
 * per send. Send repeats once with a fresh token after a rejected token and once unchanged after a
 * busy answer, then maps the last verdict to an ApiResult failure kind. AccessToken reads the file
 * cache first and fetches under refresh_; waiting callers share fetches_ and last_fetch_error_.
 */
#include "middleware/notice/client.h"

#include <chrono>

#include "middleware/notice/answer.h"
#include "middleware/notice/token_cache.h"
#include "pkg/http/client.h"
#include "pkg/http/url.h"
#include "pkg/log/log.h"
#include "pkg/util/json.h"

namespace wxnotice::middleware::notice {
namespace {

using pkg::util::Error;

constexpr char kTemplateSendPath[] = "/cgi-bin/message/template/send";
constexpr char kQRCreatePath[] = "/cgi-bin/qrcode/create";
// Fetched with GET in AccessToken rather than through Post; its log line names only this address,
// never the appid and secret query.
constexpr char kTokenPath[] = "/cgi-bin/token";

// The API address with the token as query; escaped only on the repeat,
// where the whole query is written anew.
std::string ApiAddress(const std::string& base, std::string_view path, const std::string& token,
                       bool escape) {
  std::string address = base + std::string(path);
  address += address.find('?') == std::string::npos ? "?access_token=" : "&access_token=";
  // The first send puts the token in as the cache returned it; the repeat passes it through
  // QueryEscape.
  return address + (escape ? pkg::http::QueryEscape(token) : token);
}

// The result label of one request: a transport failure gives no response.
std::string_view ResultWord(const pkg::util::Result<pkg::http::Response>& response,
                            const pkg::util::Result<Judged>& judged) {
  // judged holds a Judged only when response does, so the transport and status cases are settled
  // before judged->verdict is read.
  if (!response) return "transport";
  if (response->status_code != 200) return "status";
  // kFailed breaks out to the final return, which also covers any verdict value outside the listed
  // cases.
  switch (judged->verdict) {
    case Verdict::kAccepted: return "ok";
    case Verdict::kTokenRejected: return "token_rejected";
    case Verdict::kBusy: return "busy";
    case Verdict::kFailed: break;
  }
  return "failed";
}

}  // namespace

// metrics may be null; Attempt and AccessToken check it before every report.
OfficialAccount::OfficialAccount(apiserver::config::WxConfig settings, pkg::http::Timeouts timeouts,
                                 PlatformMetrics* metrics)
    : settings_(std::move(settings)), timeouts_(timeouts), metrics_(metrics) {}

// Returns the transport result unchanged and only adds the log line. A response whose body broke
// off still comes back as a response, with its read error in read_error. WithoutQuery keeps the
// access token out of the log.
pkg::util::Result<pkg::http::Response> OfficialAccount::Post(const std::string& address,
                                                             std::string_view body,
                                                             std::string_view what) const {
  pkg::http::Request request;
  request.method = "POST";
  request.url = address;
  request.timeouts = timeouts_;
  request.headers = {"Content-Type: application/json;charset=utf-8",
                     std::string("User-Agent: ") + kUserAgent};
  request.body = body;
  auto response = pkg::http::Do(request);
  std::string outcome = !response ? response.Err().Text()
                        : response->read_error
                            ? response->Status() + ", " + response->read_error->Text()
                            : response->Status();
  pkg::log::Infof("notice.%s POST %s: %s", what, pkg::http::WithoutQuery(address), outcome);
  return response;
}

std::string OfficialAccount::QRImageAddress() const {
  return settings_.MpBase + "/cgi-bin/showqrcode";
}

ApiResult OfficialAccount::MsgTemplate(std::string_view msg) const {
  auto result = Send(kTemplateSendPath, msg);
  result.err = pkg::util::Wrap("notice.MsgTemplate{}", result.err);
  return result;
}

ApiResult OfficialAccount::CreateQRCode(std::string_view sceneStr) const {
  pkg::log::Info("notice.CreateQRCode{sceneStr  ==> ", sceneStr);
  // expire_seconds 259200 is three days (3 × 86400). sceneStr goes in through AppendJsonString,
  // and the three closing braces close scene, action_info and the outer object.
  std::string doc = R"({"expire_seconds":259200,"action_name":"QR_STR_SCENE",)"
                    R"("action_info":{"scene":{"scene_str":)";
  pkg::util::AppendJsonString(doc, sceneStr);
  doc += "}}}";
  auto result = Send(kQRCreatePath, doc);
  result.err = pkg::util::Wrap("notice.CreateQRCode==", result.err);
  return result;
}

// Times the whole Post, connect included, on steady_clock. A transport failure becomes the error
// of the result, and ResultWord picks the metric label.
pkg::util::Result<Judged> OfficialAccount::Attempt(std::string_view path,
                                                   const std::string& address,
                                                   std::string_view body,
                                                   std::string_view what) const {
  auto start = std::chrono::steady_clock::now();
  auto response = Post(address, body, what);
  pkg::util::Result<Judged> judged =
      response ? pkg::util::Result<Judged>(JudgeAnswer(*response)) : response.Err();
  if (metrics_) metrics_->Request(path, ResultWord(response, judged), std::chrono::steady_clock::now() - start);
  return judged;
}

// At most three sends: the first, one repeat with a fresh token, then one busy repeat, which can
// also follow the token repeat. The busy repeat reuses address, which by then may carry the fresh,
// escaped token. When a repeat fails in transport, the previous answer text stays in the result.
ApiResult OfficialAccount::Send(std::string_view path, std::string_view body) const {
  using Failure = ApiResult::Failure;
  auto token_failure = [](const pkg::util::Error& err, std::string answer) {
    return ApiResult{std::move(answer), err, Failure::kToken};
  };
  auto transport_failure = [](const pkg::util::Error& err, std::string answer) {
    return ApiResult{std::move(answer), err, Failure::kTransport};
  };
  auto token = AccessToken();
  if (!token) return token_failure(token.Err(), "");
  std::string address = ApiAddress(settings_.ApiBase, path, *token, false);
  auto first = Attempt(path, address, body, "request");
  if (!first) return transport_failure(first.Err(), "");
  Judged judged = std::move(*first);

  if (judged.verdict == Verdict::kTokenRejected) {
    // The stale entry must go first: otherwise AccessToken would read the same rejected token back
    // from the file cache.
    if (auto err = DeleteCachedToken(settings_.AppID)) return token_failure(*err, judged.answer);
    auto fresh = AccessToken();
    if (!fresh) return token_failure(fresh.Err(), judged.answer);
    address = ApiAddress(settings_.ApiBase, path, *fresh, true);
    auto again = Attempt(path, address, body, "repeat{access token expire}");
    if (!again) return transport_failure(again.Err(), judged.answer);
    judged = std::move(*again);
  }
  if (judged.verdict == Verdict::kBusy) {
    auto again = Attempt(path, address, body, "repeat{system busy}");
    if (!again) return transport_failure(again.Err(), judged.answer);
    judged = std::move(*again);
  }
  // For example, a 200 answer that decoded with a non-zero errcode gives kRefused, a 200 answer
  // that did not decode gives kBroken, and a 502 gives kStatus whatever its body.
  Failure failure = judged.verdict == Verdict::kAccepted ? Failure::kNone
                    : judged.status != 200               ? Failure::kStatus
                    : !judged.decoded                    ? Failure::kBroken
                                                         : Failure::kRefused;
  return {std::move(judged.answer), std::move(judged.err), failure, judged.status, judged.errcode};
}

pkg::util::Result<std::string> OfficialAccount::AccessToken() const {
  // An empty cached token counts as a miss.
  if (auto token = ReadCachedToken(settings_.AppID); token && !token->empty()) return *token;
  uint64_t seen;
  {
    std::lock_guard lock(refresh_);
    // seen is the number of finished fetches before this caller queued for the lock. If fetches_
    // has moved on when it gets the lock, another caller fetched in the meantime.
    seen = fetches_;
  }
  // Callers that missed the cache wait here, then find the first one's token.
  std::lock_guard lock(refresh_);
  if (auto token = ReadCachedToken(settings_.AppID); token && !token->empty()) return *token;
  // If that fetch failed, its error is returned without asking the platform again. After a
  // successful fetch whose token did not reach the cache, this caller fetches anew.
  if (fetches_ != seen && last_fetch_error_) return *last_fetch_error_;

  std::string address = settings_.ApiBase + kTokenPath;
  pkg::http::Request request;
  request.url =
      address + "?appid=" + pkg::http::QueryEscape(settings_.AppID) +
      "&grant_type=client_credential&secret=" + pkg::http::QueryEscape(settings_.AppSecret);
  request.timeouts = timeouts_;
  auto response = pkg::http::Do(request);
  // Checked in order: transport failure, status other than 200, a body that broke off, then
  // decoding of the token answer.
  auto fetched = [&]() -> pkg::util::Result<TokenAnswer> {
    if (!response) return response.Err();
    if (response->status_code != 200) {
      return Error("GET " + address + " RETURN " + response->Status());
    }
    if (response->read_error) return *response->read_error;
    return DecodeTokenAnswer(response->body);
  }();
  if (metrics_) metrics_->TokenFetch(fetched ? "ok" : "failed");
  // Updated for every fetch while refresh_ is still held, so the next waiter sees this fetch's
  // outcome.
  ++fetches_;
  last_fetch_error_ = fetched ? std::nullopt : pkg::util::MaybeError(fetched.Err());
  if (!fetched) {
    pkg::log::Infof("notice.token GET %s: %s", address, fetched.Err());
    return fetched.Err();
  }
  pkg::log::Infof("notice.token GET %s: new token, expires_in %d", address, fetched->expires_in);
  // A failed store still returns the token; the next caller that misses the cache then fetches
  // again.
  StoreCachedToken(settings_.AppID, fetched->access_token, fetched->expires_in);  // may fail
  return fetched->access_token;
}

}  // namespace wxnotice::middleware::notice
