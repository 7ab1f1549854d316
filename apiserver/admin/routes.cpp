#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "apiserver/admin/api.h"
#include "apiserver/admin/pages.h"
#include "apiserver/admin/paging.h"
#include "apiserver/admin/site.h"
#include "pkg/log/log.h"
#include "pkg/util/scheduler.h"
#include "pkg/util/text.h"
#include "pkg/util/time.h"

namespace wxnotice::apiserver::admin {
namespace {

using server::Context;
using server::Lane;

constexpr char kLoginPath[] = "/admin/login";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// What every answer under /admin/ carries: nothing is framed, cached or
// loaded from anywhere but here, and no script runs.
void Harden(Context& c) {
  c.SetHeader("Content-Security-Policy",
              "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; frame-ancestors 'none'; "
              "base-uri 'none'");
  c.SetHeader("X-Frame-Options", "DENY");
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Referrer-Policy", "no-referrer");
}

void Html(Context& c, int status, const std::string& body) {
  Harden(c);
  c.Data(status, kHtml, body);
}

void Json(Context& c, int status, const std::string& body) {
  Harden(c);
  c.Data(status, server::kJsonContentType, body);
}

void SeeOther(Context& c, const std::string& location) {
  Harden(c);
  c.SetHeader("Location", location);
  c.Data(303, kHtml, "");
}

Lang LangOf(const Context& c) { return LangFrom(c.GetHeader("Accept-Language")); }

// Whether the request is for a JSON endpoint rather than a page.
bool ForScripts(const Context& c) { return c.Path().starts_with("/admin/api/"); }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(pkg::util::ClockNow().time_since_epoch()).count();
}

// The session cookie's value as sent; empty when there is none.
std::string SessionCookie(const Context& c) {
  for (const auto& field : c.RequestHeader()) {
    if (!pkg::util::EqualFoldAscii(field.name, "Cookie")) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == kSessionCookie) return std::string(pair.substr(eq + 1));
    }
  }
  return {};
}

bool OverHttps(const Context& c) {
  std::string proto = c.GetHeader("X-Forwarded-Proto");
  return pkg::util::EqualFoldAscii(std::string_view(proto).substr(0, proto.find(',')), "https");
}

void SetSession(Context& c, const std::string& value, int64_t max_age) {
  c.SetHeader("Set-Cookie", std::string(kSessionCookie) + "=" + value + "; Path=/admin; Max-Age=" +
                                std::to_string(max_age) + "; HttpOnly; SameSite=Strict" +
                                (OverHttps(c) ? "; Secure" : ""));
}

// The id at the end of /admin/messages/{id}; none when it is not a number.
std::optional<int64_t> PathId(const Context& c) {
  std::string_view path = c.Path();
  std::string_view digits = path.substr(path.rfind('/') + 1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
  return id;
}

// A database that cannot be read: logged here, never shown.
void Unavailable(Context& c, const pkg::util::Error& err, bool json) {
  pkg::log::Errorf("admin: %s %s: %s", c.Method(), c.Path(), err.Text());
  c.SetHeader("Retry-After", "1");
  if (json) return Json(c, 503, R"({"error":"database unavailable"})");
  Html(c, 503, TextPage(PageContext{LangOf(c), ""}, "503", "database unavailable"));
}

using SignedHandler = std::function<void(Context&, Site&, const PageContext&)>;

// Runs handler for a request with a valid session that was not signed out
// (on any instance); others are sent to the sign-in (pages), answered 401
// (JSON) or 403 (forms). A form must carry the session's CSRF token in
// its body.
server::HandlerFunc Signed(Site& site, SignedHandler handler) {
  return [&site, handler = std::move(handler)](Context& c) {
    std::string session = SessionCookie(c);
    bool api = ForScripts(c);
    PageContext page{LangOf(c), ""};
    bool valid = !session.empty() && site.keys.Valid(session, NowSeconds());
    if (valid) {
      auto ended = site.sessions.Ended(std::string(SessionKeys::SessionId(session)));
      if (!ended) return Unavailable(c, ended.Err(), api);
      valid = !*ended;
    }
    if (!valid) {
      if (api) return Json(c, 401, R"({"error":"sign in at /admin/login"})");
      if (c.Method() == "GET") return SeeOther(c, kLoginPath);
      return Html(c, 403, LoginPage(page.lang, false));
    }
    page.csrf = site.keys.Csrf(session);
    if (c.Method() == "POST" && !site.keys.CsrfMatches(session, c.PostFormValue("csrf"))) {
      pkg::log::Infof("admin: %s %s refused: no valid CSRF token", c.Method(), c.Path());
      return Html(c, 403, TextPage(page, "403", Tr(page.lang, "csrf")));
    }
    handler(c, site, page);
  };
}

void CheckToken(Context& c, Site& site) {
  const std::string& address = c.RemoteAddress();
  Lang lang = LangOf(c);
  if (!site.keys.TokenMatches(c.PostFormValue("token"))) {
    site.limiter.Failed(LoginLimiter::KeyOf(address));
    pkg::log::Infof("admin: sign-in from %s refused: wrong token", address);
    return Html(c, 401, LoginPage(lang, true));
  }
  pkg::log::Infof("admin: signed in from %s", address);
  SetSession(c, site.keys.Sign(NowSeconds() + kSessionSeconds), kSessionSeconds);
  SeeOther(c, "/admin/");
}

// Checking a token takes no time; an answer the limiter holds back waits
// on the delayed calls' thread, not on a request thread.
void Login(Context& c, Site& site) {
  const std::string& address = c.RemoteAddress();
  std::string limited = LoginLimiter::KeyOf(address);
  switch (site.limiter.Admit(limited)) {
    case LoginLimiter::Admission::kNow:
      return CheckToken(c, site);
    case LoginLimiter::Admission::kBusy:
      pkg::log::Infof("admin: sign-in from %s refused: another one from there is being answered", address);
      c.SetHeader("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(site.limiter.Delay()).count()));
      return Html(c, 429, LoginPage(LangOf(c), true));
    case LoginLimiter::Admission::kLater:
      break;
  }
  Context::Deferral answer = c.Defer();
  site.delayed.After(site.limiter.Delay(), [answer, &site, limited] {
    answer([&site, limited](Context& c) {
      site.limiter.Done(limited);
      CheckToken(c, site);
    });
  });
}

// "HH:MM:SS" of an instant at the offset zone ("+08:00", "-05:00").
std::string ClockIn(std::chrono::system_clock::time_point at, const std::string& zone) {
  int64_t offset = 0;
  if (zone.size() == 6) {
    offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 + ((zone[4] - '0') * 10 + (zone[5] - '0')) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  std::time_t t = std::chrono::system_clock::to_time_t(at) + offset;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

// A malformed cursor field: 400, as a malformed search field.
void BadCursor(Context& c, const PageContext& page, bool api) {
  if (api) return Json(c, 400, nlohmann::json{{"error", "before, after: a positive number"}}.dump());
  Html(c, 400, TextPage(page, "400", "before, after: a positive number"));
}

template <class Row>
PageLinks LinksOf(const service::ListPage<Row>& list, std::string_view path,
                  const std::vector<std::pair<std::string, std::string>>& params, std::string_view prefix = "") {
  if (list.rows.empty()) return LinksBeside(path, params, prefix, list.older, list.newer, 0, 0);
  return LinksBeside(path, params, prefix, list.older, list.newer, list.rows.front().id, list.rows.back().id);
}

void ServeOverview(Context& c, Site& site, const PageContext& page) {
  auto overview = site.views.ReadOverview();
  bool api = ForScripts(c);
  if (!overview) return Unavailable(c, overview.Err(), api);
  std::string next = ClockIn(site.next_firing(), overview->zone);
  api ? Json(c, 200, OverviewJson(*overview, next, page.lang)) : Html(c, 200, OverviewPage(page, *overview, next));
}

void ServeTypes(Context& c, Site& site, const PageContext& page) {
  auto types = site.views.ReadTypes();
  bool api = ForScripts(c);
  if (!types) return Unavailable(c, types.Err(), api);
  api ? Json(c, 200, TypesJson(*types, page.lang)) : Html(c, 200, TypesPage(page, *types));
}

void ServeRuns(Context& c, Site& site, const PageContext& page) {
  bool api = ForScripts(c);
  auto cursor = ReadCursor(c);
  if (!cursor) return BadCursor(c, page, api);
  auto runs = site.views.ReadRunsPage(*cursor);
  if (!runs) return Unavailable(c, runs.Err(), api);
  PageLinks links = LinksOf(*runs, c.Path(), {});
  if (api) {
    c.SetHeader("Link", LinkHeader(links));
    return Json(c, 200, RunsJson(runs->rows));
  }
  auto zone = site.views.ReadZone();
  if (!zone) return Unavailable(c, zone.Err(), api);
  Html(c, 200, RunsPage(page, runs->rows, links, *zone));
}

// The search's filter from the query; the text key of what is wrong with
// it, if anything.
std::string_view ReadFilter(const Context& c, service::MessageFilter& f, std::map<std::string, std::string>& form) {
  for (const char* name : {"recipient", "id", "sys_name", "pasture_id", "state", "from", "to"}) {
    form[name] = c.Query(name);
  }
  f.recipient = form["recipient"];
  f.sys_name = form["sys_name"];
  f.state = form["state"];
  if (f.state != "" && f.state != "pending" && f.state != "finished" && f.state != "cancelled") f.state.clear();
  for (auto [name, target] : {std::pair{"id", &f.id}, std::pair{"pasture_id", &f.pasture_id}}) {
    const std::string& text = form[name];
    if (text.empty()) continue;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return "messages.bad_number";
    *target = n;
  }
  for (auto [name, target, end_of_day] :
       {std::tuple{"from", &f.from, false}, std::tuple{"to", &f.to, true}}) {
    if (form[name].empty()) continue;
    auto time = service::SearchTime(form[name], end_of_day);
    if (!time) return "messages.bad_time";
    *target = *time;
  }
  return {};
}

void ServeMessages(Context& c, Site& site, const PageContext& page) {
  bool api = ForScripts(c);
  service::MessageFilter filter;
  std::map<std::string, std::string> form;
  std::string_view problem = ReadFilter(c, filter, form);
  auto cursor = ReadCursor(c);
  if (problem.empty() && !cursor) problem = "messages.bad_number";
  if (!problem.empty()) {
    if (api) return Json(c, 400, nlohmann::json{{"error", Tr(Lang::kEn, problem)}}.dump());
    return Html(c, 400, MessagesPage(page, form, {}, {}, "", problem));
  }
  auto found = site.views.SearchMessages(filter, *cursor);
  if (!found) return Unavailable(c, found.Err(), api);
  std::vector<std::pair<std::string, std::string>> params;
  for (const char* name : {"recipient", "id", "sys_name", "pasture_id", "state", "from", "to"}) {
    params.emplace_back(name, form[name]);
  }
  PageLinks links = LinksOf(*found, c.Path(), params);
  if (api) {
    c.SetHeader("Link", LinkHeader(links));
    return Json(c, 200, MessagesJson(found->rows));
  }
  auto zone = site.views.ReadZone();
  if (!zone) return Unavailable(c, zone.Err(), api);
  Html(c, 200, MessagesPage(page, form, found->rows, links, *zone, {}));
}

void ServeMessage(Context& c, Site& site, const PageContext& page) {
  bool api = ForScripts(c);
  auto id = PathId(c);
  auto cursor = ReadCursor(c, "deliveries_");
  if (!cursor) return BadCursor(c, page, api);
  auto found = id ? site.views.ReadMessage(*id, *cursor) : std::optional<service::MessageDetail>();
  if (!found) return Unavailable(c, found.Err(), api);
  if (!*found) {
    if (api) return Json(c, 404, R"({"error":"no such message"})");
    return Html(c, 404, TextPage(page, "404", Tr(page.lang, "message.not_found")));
  }
  PageLinks links = LinksOf((*found)->deliveries, c.Path(), {}, "deliveries_");
  if (api) {
    c.SetHeader("Link", LinkHeader(links));
    return Json(c, 200, MessageJson(**found, page.lang));
  }
  // What a form just did, by the key it was sent back with.
  std::string done = c.Query("done");
  for (const char* key : {"message.retry_requested", "message.retry_refused", "message.cancelled",
                          "message.cancel_refused"}) {
    if (done == key) return Html(c, 200, MessagePage(page, **found, links, key));
  }
  Html(c, 200, MessagePage(page, **found, links, {}));
}

void Act(Context& c, Site& site, const PageContext& page) {
  auto id = PathId(c);
  if (!id) return Html(c, 404, TextPage(page, "404", Tr(page.lang, "message.not_found")));
  std::string action = c.FormValue("action");
  pkg::util::Result<bool> done = false;
  std::string outcome;
  if (action == "retry") {
    int64_t push_no = 0;
    std::string text = c.FormValue("push_no");
    std::from_chars(text.data(), text.data() + text.size(), push_no);
    done = site.reminders.RequestRetry(*id, c.FormValue("openid"), push_no);
    outcome = done && *done ? "message.retry_requested" : "message.retry_refused";
  } else if (action == "cancel") {
    done = site.reminders.CancelMessage(*id);
    outcome = done && *done ? "message.cancelled" : "message.cancel_refused";
  } else {
    return Html(c, 400, TextPage(page, "400", "action: retry or cancel"));
  }
  if (!done) return Unavailable(c, done.Err(), false);
  pkg::log::Infof("admin: %s of message %d from %s: %s", action, *id, c.RemoteAddress(), outcome);
  SeeOther(c, "/admin/messages/" + std::to_string(*id) + "?done=" + outcome);
}

}  // namespace

Site::Site(const service::OperatorViews& reads, const service::OperatorSessions& signed_out,
           const service::Reminders& job, std::string_view admin_token, NextFiring scheduler_next)
    : views(reads), sessions(signed_out), reminders(job), next_firing(std::move(scheduler_next)), keys(admin_token) {
  if (!next_firing) {
    next_firing = [] { return pkg::util::NextFiring(std::chrono::system_clock::now(), 30); };
  }
}

void RouteAdmin(server::Engine& engine, Site& site) {
  engine.GET("/admin/style.css", [](Context& c) {
    Harden(c);
    c.Data(200, kCss, Stylesheet());
  }, Lane::kInline);
  engine.GET(kLoginPath, [](Context& c) { Html(c, 200, LoginPage(LangOf(c), false)); }, Lane::kInline);
  engine.POST(kLoginPath, [&site](Context& c) { Login(c, site); }, Lane::kInline);
  engine.POST("/admin/logout", Signed(site, [](Context& c, Site& signed_site, const PageContext&) {
    std::string session = SessionCookie(c);
    auto err = signed_site.sessions.End(std::string(SessionKeys::SessionId(session)), SessionKeys::Expires(session));
    if (err) return Unavailable(c, *err, false);
    pkg::log::Infof("admin: signed out from %s", c.RemoteAddress());
    SetSession(c, "", 0);
    SeeOther(c, kLoginPath);
  }), Lane::kDatabase);
  for (const char* prefix : {"/admin", "/admin/api"}) {
    std::string base = prefix;
    engine.GET(base == "/admin" ? "/admin/" : "/admin/api/overview", Signed(site, ServeOverview), Lane::kDatabase);
    engine.GET(base + "/types", Signed(site, ServeTypes), Lane::kDatabase);
    engine.GET(base + "/messages", Signed(site, ServeMessages), Lane::kDatabase);
    engine.GET(base + "/messages/{id}", Signed(site, ServeMessage), Lane::kDatabase);
    engine.GET(base + "/runs", Signed(site, ServeRuns), Lane::kDatabase);
  }
  engine.POST("/admin/messages/{id}", Signed(site, Act), Lane::kDatabase);
}

}  // namespace wxnotice::apiserver::admin
