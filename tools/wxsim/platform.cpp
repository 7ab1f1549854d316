/*
 * Platform::Handle records every request, takes the first queued fault that matches its path, and
 * either builds the fault's answer or passes the request through the path's quota to the endpoint
 * table in Route. The endpoints share the set of issued tokens, the QR tickets, the message-id
 * counter and the DeliveryLedger, all guarded by mu_, which Handle holds for the whole call. Reset
 * bumps a generation counter that releases requests blocked in Hang and makes older in-flight
 * tickets stale; tokens and tickets outlive it.
 */
#include "tools/wxsim/platform.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "pkg/util/time.h"
#include "tools/wxsim/crypto.h"
#include "tools/wxsim/qr_png.h"

namespace wxnotice::tools::wxsim {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kTokenPath[] = "/cgi-bin/token";
constexpr char kQrCreatePath[] = "/cgi-bin/qrcode/create";
constexpr char kShowQrPath[] = "/cgi-bin/showqrcode";

// The platform's own wording of the codes the simulator gives.
std::string ErrMsg(int64_t code) {
  switch (code) {
    case -1:
      return "system error";
    case 0:
      return "ok";
    case 40001:
      return "invalid credential, access_token is invalid or not latest";
    case 40002:
      return "invalid grant_type";
    case 40003:
      return "invalid openid";
    case 40013:
      return "invalid appid";
    case 40037:
      return "invalid template_id";
    case 40125:
      return "invalid appsecret";
    case 41001:
      return "access_token missing";
    case 42001:
      return "access_token expired";
    case 43001:
      return "require GET method";
    case 43002:
      return "require POST method";
    case 43004:
      return "require subscribe";
    case 45009:
      return "reach max api daily quota limit";
    case 47001:
      return "data format error";
    default:
      return "simulated error";
  }
}

// The replace error handler turns invalid UTF-8, for example in an errmsg given by a fault order,
// into replacement characters instead of making dump throw.
SimResponse JsonAnswer(const Json& doc) {
  return {200, "application/json; encoding=utf-8",
          doc.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// An empty msg falls back to the platform wording, so ErrorAnswer(45009) carries "reach max api
// daily quota limit".
SimResponse ErrorAnswer(int64_t code, const std::string& msg = "") {
  return JsonAnswer(Json{{"errcode", code}, {"errmsg", msg.empty() ? ErrMsg(code) : msg}});
}

// What a quota counts: a 200 answer that is not an errcode other than 0.
bool Accepted(const SimResponse& response) {
  if (response.status != 200) return false;
  // Example: a PNG from showqrcode counts because it is not JSON, a token answer counts because it
  // has no errcode, and {"errcode":40001,...} does not count.
  if (!response.content_type.starts_with("application/json")) return true;
  // Parsing without exceptions turns an unparsable JSON body into a discarded value, which is not
  // an object and so counts as accepted.
  auto doc = nlohmann::json::parse(response.body, nullptr, false);
  return !doc.is_object() || !doc.contains("errcode") || doc["errcode"] == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits is kept literally; for example "a%2Bb+c" decodes to "a+b
// c".
std::string FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string NowText() {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // The timestamp is in UTC with millisecond precision.
  return pkg::util::FormatRFC3339(pkg::util::Time{now, cctz::utc_time_zone()});
}

// Real tickets are Base64 and hold "+", "/" and "=": these always do.
std::string NewTicket() {
  std::string bytes = "\xfb\xff\xbf" + RandomAlnum(16);
  return Base64Encode(bytes);
}

// Access tokens use letters, digits, "_" and "-", like the platform's.
std::string NewAccessToken() {
  // The pieces are 30 + 1 + 20 + 1 + 12 characters, so every token is 64 characters long.
  return RandomAlnum(30) + "_" + RandomAlnum(20) + "-" + RandomAlnum(12);
}

}  // namespace

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // When no "&" is left, this pair was the last one and the loop ends after it.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces such as the one in "a=1&&b" are skipped, and a key without "=" gets an empty
    // value, so that query yields a="1" and b="".
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    params.emplace(std::move(key), std::move(value));  // the first value stays
  }
  return params;
}

Action Platform::Handle(const SimRequest& request) {
  // The lock is held across routing and every endpoint, so requests from different session threads
  // are handled one at a time and the record order is the handling order.
  std::lock_guard lock(mu_);
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  // seq counts from 1, so after this push records_.size() equals this request's seq, which
  // SendTemplate relies on.
  records_.push_back({{"seq", records_.size() + 1},
                      {"time", NowText()},
                      {"method", request.method},
                      {"target", request.target},
                      {"path", request.path},
                      {"query", request.query},
                      {"params", request.params},
                      {"headers", headers},
                      {"body", request.body}});

  Action action;
  auto fault = TakeFault(request.path);
  if (fault) {
    action.delay_ms = fault->delay_ms;
    action.hang = fault->hang;
    action.truncate = fault->truncate;
  }
  // A fault's body wins over its status, and its status over its errcode; only when it has none of
  // them does the request reach the quota and the endpoint, so a fault that only sets delay_ms or
  // truncate still gets the normal answer.
  if (fault && fault->body) {
    action.response = {fault->status ? fault->status : 200, "application/json; encoding=utf-8",
                       *fault->body};
  } else if (fault && fault->status != 0) {
    std::string line = std::to_string(fault->status) + " simulated failure";
    action.response = {fault->status, "text/html; charset=utf-8",
                       "<html><body><h1>" + line + "</h1></body></html>"};
  } else if (fault && fault->errcode) {
    action.response = ErrorAnswer(*fault->errcode, fault->errmsg);
  } else if (!action.hang) {
    action.response = WithinQuota(request);
  }
  return action;
}

SimResponse Platform::WithinQuota(const SimRequest& request) {
  auto quota = quotas_.find(request.path);
  if (quota == quotas_.end()) return Route(request);
  // At the limit the request is refused before Route, so nothing is delivered and used stays put;
  // a limit of 0 refuses every call. Example with limit 2: two accepted sends, then 45009, while a
  // 40001 answer in between uses none of the quota.
  if (quota->second.used >= quota->second.limit) return ErrorAnswer(45009);
  SimResponse response = Route(request);
  if (Accepted(response)) ++quota->second.used;
  return response;
}

SimResponse Platform::Route(const SimRequest& request) {
  struct Endpoint {
    const char* path;
    const char* method;
    SimResponse (Platform::*answer)(const SimRequest&);
  };
  static constexpr Endpoint kEndpoints[] = {
      {kTokenPath, "GET", &Platform::IssueToken},
      {kTemplateSendPath, "POST", &Platform::SendTemplate},
      {kQrCreatePath, "POST", &Platform::CreateQr},
      {kShowQrPath, "GET", &Platform::ShowQr},
  };
  for (const auto& endpoint : kEndpoints) {
    // The path picks the endpoint first, so a known path with the wrong method gets 43001 when the
    // endpoint wants GET and 43002 when it wants POST, while any unknown path gets the plain-text
    // 404.
    if (request.path != endpoint.path) continue;
    if (request.method != endpoint.method) {
      return ErrorAnswer(std::string(endpoint.method) == "GET" ? 43001 : 43002);
    }
    return (this->*endpoint.answer)(request);
  }
  return {404, "text/plain; charset=utf-8", "404 page not found"};
}

SimResponse Platform::IssueToken(const SimRequest& request) {
  auto param = [&](const char* name) {
    auto it = request.params.find(name);
    return it == request.params.end() ? std::string() : it->second;
  };
  // The parameters are checked in this order and a missing one reads as empty, so a request
  // without any of them gets 40002.
  if (param("grant_type") != "client_credential") return ErrorAnswer(40002);
  if (param("appid") != settings_.appid) return ErrorAnswer(40013);
  if (param("secret") != settings_.secret) return ErrorAnswer(40125);
  std::string token = NewAccessToken();
  // Issued tokens are removed only by RevokeTokens: expires_in is reported but never enforced, and
  // Reset keeps them.
  tokens_.insert(token);
  return JsonAnswer(Json{{"access_token", token}, {"expires_in", settings_.expires_in}});
}

std::optional<SimResponse> Platform::RejectToken(const SimRequest& request) const {
  auto it = request.params.find("access_token");
  // An absent or empty access_token gets 41001; a token never issued, or already revoked, gets
  // 40001.
  if (it == request.params.end() || it->second.empty()) return ErrorAnswer(41001);
  if (!tokens_.count(it->second)) return ErrorAnswer(40001);
  return std::nullopt;
}

SimResponse Platform::SendTemplate(const SimRequest& request) {
  if (auto rejected = RejectToken(request)) return *rejected;
  // A body that is not JSON parses to a discarded value, which fails the object checks below and
  // gets 47001.
  auto doc = nlohmann::json::parse(request.body, nullptr, false);
  auto text_member = [&](const char* name) {
    return doc.is_object() && doc.contains(name) && doc[name].is_string() &&
           !doc[name].get<std::string>().empty();
  };
  if (!text_member("touser") || !text_member("template_id")) return ErrorAnswer(47001);
  if (doc.contains("client_msg_id") && !doc["client_msg_id"].is_string()) {
    return ErrorAnswer(47001);
  }
  std::string touser = doc["touser"];
  // A missing client_msg_id reads as empty, and an empty one is never de-duplicated.
  std::string client_msg_id = doc.value("client_msg_id", "");
  uint64_t seq = records_.size();  // Handle recorded this request last
  auto now = DeliveryLedger::Clock::now();
  auto answer = [](int64_t msgid) {
    return JsonAnswer(Json{{"errcode", 0}, {"errmsg", "ok"}, {"msgid", msgid}});
  };
  // A repeat within the window is not sent again; the platform answers it
  // as the first one.
  if (!client_msg_id.empty()) {
    // Example: two sends with the same touser and client_msg_id within the ledger's ten-minute
    // window give one delivery, say msgid 2000000001, and one suppressed entry answered with that
    // same msgid; the repeat does not advance next_msgid_.
    if (auto earlier = ledger_.Earlier(touser, client_msg_id, now)) {
      ledger_.Suppressed(seq, touser, client_msg_id, *earlier);
      return answer(*earlier);
    }
  }
  // msgids count up from 2000000001, one per delivery, and Reset does not restart them.
  int64_t msgid = next_msgid_++;
  ledger_.Delivered(seq, touser, client_msg_id, doc, msgid, now);
  return answer(msgid);
}

SimResponse Platform::CreateQr(const SimRequest& request) {
  if (auto rejected = RejectToken(request)) return *rejected;
  auto doc = nlohmann::json::parse(request.body, nullptr, false);
  // action_info.scene is optional at this point: a missing or non-object scene becomes null, whose
  // contains() is false, so the scene checks below answer 47001.
  if (!doc.is_object() || !doc.contains("action_name") || !doc["action_name"].is_string()) {
    return ErrorAnswer(47001);
  }
  std::string action = doc["action_name"];
  auto scene = doc.is_object() && doc.contains("action_info") && doc["action_info"].is_object() &&
                       doc["action_info"].contains("scene") &&
                       doc["action_info"]["scene"].is_object()
                   ? doc["action_info"]["scene"]
                   : nlohmann::json();
  std::string scene_text;
  if (action == "QR_STR_SCENE" || action == "QR_LIMIT_STR_SCENE") {
    if (!scene.contains("scene_str") || !scene["scene_str"].is_string()) return ErrorAnswer(47001);
    scene_text = scene["scene_str"];
  } else if (action == "QR_SCENE" || action == "QR_LIMIT_SCENE") {
    if (!scene.contains("scene_id") || !scene["scene_id"].is_number_integer())
      return ErrorAnswer(47001);
    scene_text = std::to_string(scene["scene_id"].get<int64_t>());
  } else {
    return ErrorAnswer(47001);
  }
  // Without an integer expire_seconds the answer reports 30; a given value is clamped to
  // 60..2592000, so 10 becomes 60 and 3000000 becomes 2592000.
  int64_t expire = 30;
  if (doc.contains("expire_seconds") && doc["expire_seconds"].is_number_integer()) {
    expire = std::clamp<int64_t>(doc["expire_seconds"].get<int64_t>(), 60, 2592000);
  }
  std::string ticket = NewTicket();
  // The running counter keeps every URL distinct even if the random part repeated.
  std::string url = "http://weixin.qq.com/q/" + std::to_string(next_qr_++) + RandomAlnum(20);
  // Tickets never expire and survive Reset; ShowQr uses only the URL stored here.
  tickets_[ticket] = {url, scene_text};
  Json answer{{"ticket", ticket}};
  // Only the temporary kinds report expire_seconds; the QR_LIMIT_ kinds answer with ticket and url
  // only.
  if (action == "QR_STR_SCENE" || action == "QR_SCENE") answer["expire_seconds"] = expire;
  answer["url"] = url;
  return JsonAnswer(answer);
}

SimResponse Platform::ShowQr(const SimRequest& request) {
  // showqrcode needs no access token; a missing or unknown ticket gets a plain-text 404, and a URL
  // the encoder cannot render gets a 500.
  auto it = request.params.find("ticket");
  auto ticket = it == request.params.end() ? tickets_.end() : tickets_.find(it->second);
  if (ticket == tickets_.end()) return {404, "text/plain; charset=utf-8", "ticket not found"};
  auto png = RenderQrPng(ticket->second.url);
  if (!png) return {500, "text/plain; charset=utf-8", "cannot render the QR code"};
  return {200, "image/png", *png};
}

std::optional<Platform::Fault> Platform::TakeFault(const std::string& path) {
  // Faults are scanned in queue order, so a "*" fault queued earlier is taken before a later fault
  // for the exact path. The copy is made before the count drops, so the last use of a fault still
  // answers with it, and returning right after erase keeps the erased iterator unused.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != path && it->path != "*") continue;
    Fault taken = *it;
    if (--it->remaining <= 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

nlohmann::ordered_json Platform::Requests(std::string_view path) const {
  // The path filter matches exactly, with no prefixes.
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& record : records_) {
    if (path.empty() || record["path"] == path) out.push_back(record);
  }
  return out;
}

void Platform::Reset() {
  std::lock_guard lock(mu_);
  records_ = Json::array();
  faults_.clear();
  ledger_.Clear();
  quotas_.clear();
  latency_ms_ = settings_.latency_ms;
  in_flight_ = 0;
  max_in_flight_ = 0;
  // Bumping the generation lets Hang and LeaveFlight tell apart the calls that began before this
  // reset, and notify_all wakes hung requests at once rather than after their current 100 ms
  // slice.
  ++generation_;
  released_.notify_all();
}

void Platform::RevokeTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

// The order is checked in full before the lock is taken, so a bad order changes nothing; at()
// throws when path is missing and value() throws when a member has the wrong type, and both are
// caught below as json exceptions. A status of 0 means no error page.
std::optional<std::string> Platform::AddFault(const nlohmann::json& order) {
  if (!order.is_object()) return "a fault is a JSON object";
  Fault fault;
  try {
    fault.path = order.at("path").get<std::string>();
    fault.remaining = order.value("count", 1);
    if (order.contains("errcode")) fault.errcode = order["errcode"].get<int64_t>();
    fault.errmsg = order.value("errmsg", std::string());
    if (order.contains("body")) fault.body = order["body"].get<std::string>();
    fault.status = order.value("status", 0u);
    fault.delay_ms = order.value("delay_ms", 0);
    fault.hang = order.value("hang", false);
    fault.truncate = order.value("truncate", false);
  } catch (const nlohmann::json::exception& e) {
    return std::string("bad fault: ") + e.what();
  }
  if (fault.path.empty()) return "a fault needs a path";
  if (fault.remaining < 1) return "count must be at least 1";
  // A nonzero status must be a three-digit code.
  if (fault.status != 0 && (fault.status < 100 || fault.status > 999))
    return "status must be 100..999";
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
  return std::nullopt;
}

nlohmann::json Platform::Faults() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  // errmsg is not included in the listing.
  for (const auto& f : faults_) {
    nlohmann::json item{{"path", f.path},         {"count", f.remaining}, {"status", f.status},
                        {"delay_ms", f.delay_ms}, {"hang", f.hang},       {"truncate", f.truncate}};
    if (f.errcode) item["errcode"] = *f.errcode;
    if (f.body) item["body"] = *f.body;
    out.push_back(item);
  }
  return out;
}

// Waits in slices of 100 ms and releases mu_ while peer_gone runs, so other requests and Reset can
// proceed during the socket check; the loop ends once the generation has moved on or the client
// has gone.
void Platform::Hang(const std::function<bool()>& peer_gone) {
  std::unique_lock lock(mu_);
  uint64_t generation = generation_;
  while (generation == generation_) {
    released_.wait_for(lock, std::chrono::milliseconds(100));
    lock.unlock();
    bool gone = peer_gone();
    lock.lock();
    if (gone) return;
  }
}

}  // namespace wxnotice::tools::wxsim
