// Sign-in, sessions and the table of the operators' pages.
#include "apiserver/admin/pages.h"
#include "apiserver/admin/serving.h"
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

// Session expiry is signed and checked in whole seconds since the epoch on pkg::util::ClockNow.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(pkg::util::ClockNow().time_since_epoch()).count();
}

// The session cookie's value as sent; empty when there is none.
std::string SessionCookie(const Context& c) {
  // Looks through every Cookie header, splits each on ';' and trims leading spaces. It returns the
  // value of the first pair named kSessionCookie, untrimmed after the '='.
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
  // Only the first comma-separated entry of X-Forwarded-Proto counts, compared ignoring ASCII
  // case. For example, "HTTPS, http" counts as https, and a missing header does not.
  return pkg::util::EqualFoldAscii(std::string_view(proto).substr(0, proto.find(',')), "https");
}

void SetSession(Context& c, const std::string& value, int64_t max_age) {
  // Secure is added only behind an https proxy, so plain-HTTP use still keeps its cookie. An empty
  // value with Max-Age 0 is how sign-out clears it.
  c.SetHeader("Set-Cookie", std::string(kSessionCookie) + "=" + value + "; Path=/admin; Max-Age=" +
                                std::to_string(max_age) + "; HttpOnly; SameSite=Strict" +
                                (OverHttps(c) ? "; Secure" : ""));
}

// Runs handler for a request with a valid session that was not signed out
// (on any instance); others are sent to the sign-in (pages), answered 401
// (JSON) or 403 (forms). A form must carry the session's CSRF token in
// its body.
server::HandlerFunc Signed(Site& site, SignedHandler handler) {
  // site is captured by reference, so it must outlive the engine's routes.
  return [&site, handler = std::move(handler)](Context& c) {
    std::string session = SessionCookie(c);
    bool api = ForScripts(c);
    PageContext page{LangOf(c), ""};
    // The signature and expiry are checked first. Only a session that passes costs a database
    // lookup for a sign-out record.
    bool valid = !session.empty() && site.keys.Valid(session, NowSeconds());
    if (valid) {
      auto ended = site.sessions.Ended(std::string(SessionKeys::SessionId(session)));
      // A failed sign-out lookup answers as unavailable instead of treating the session as valid
      // or ended.
      if (!ended) return Unavailable(c, ended.Err(), api);
      valid = !*ended;
    }
    if (!valid) {
      if (api) return Json(c, 401, R"({"error":"sign in at /admin/login"})");
      // Only GET is redirected. Other methods get 403 with the sign-in page, so the request is not
      // repeated.
      if (c.Method() == "GET") return SeeOther(c, kLoginPath);
      return Html(c, 403, LoginPage(page.lang, false));
    }
    page.csrf = site.keys.Csrf(session);
    // Every signed POST, sign-out and message actions included, needs the session's token in the
    // `csrf` form field before its handler runs.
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
    // The failure is counted against the address's limiter key, which is what makes later attempts
    // from there wait.
    site.limiter.Failed(LoginLimiter::KeyOf(address));
    pkg::log::Infof("admin: sign-in from %s refused: wrong token", address);
    return Html(c, 401, LoginPage(lang, true));
  }
  pkg::log::Infof("admin: signed in from %s", address);
  // The cookie carries its own expiry, now plus kSessionSeconds, and the browser gets the same
  // Max-Age.
  SetSession(c, site.keys.Sign(NowSeconds() + kSessionSeconds), kSessionSeconds);
  SeeOther(c, "/admin/");
}

// Checking a token takes no time; an answer the limiter holds back waits
// on the delayed calls' thread, not on a request thread.
void Login(Context& c, Site& site) {
  const std::string& address = c.RemoteAddress();
  std::string limited = LoginLimiter::KeyOf(address);
  // kNow checks the token at once. kBusy answers 429 with Retry-After set to the limiter delay
  // rounded up to whole seconds. kLater defers the answer.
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
  // The deferral keeps the request open while the delayed thread waits. Done releases the
  // address's key before the check, so another attempt from there can be admitted.
  Context::Deferral answer = c.Defer();
  site.delayed.After(site.limiter.Delay(), [answer, &site, limited] {
    answer([&site, limited](Context& c) {
      site.limiter.Done(limited);
      CheckToken(c, site);
    });
  });
}

}  // namespace

std::span<const SitePage> SitePages() {
  // Each entry is served both under /admin with its path and under /admin/api with its api_path.
  // The message detail alone has an empty nav key.
  static const SitePage pages[] = {
      {"/", "/overview", "nav.overview", ServeOverview},
      {"/types", "/types", "nav.types", ServeTypes},
      {"/messages", "/messages", "nav.messages", ServeMessages},
      {"/messages/{id}", "/messages/{id}", "", ServeMessage},
      {"/runs", "/runs", "nav.runs", ServeRuns},
  };
  return pages;
}

Site::Site(const service::OperatorViews& reads, const service::OperatorSessions& signed_out,
           const service::Reminders& job, std::string_view admin_token, NextFiring scheduler_next)
    : views(reads), sessions(signed_out), reminders(job), next_firing(std::move(scheduler_next)), keys(admin_token) {
  if (!next_firing) {
    // The default next firing is second 30 of each minute, the same moment ReadHours assumes.
    next_firing = [] { return pkg::util::NextFiring(std::chrono::system_clock::now(), 30); };
  }
}

void RouteAdmin(server::Engine& engine, Site& site) {
  // The stylesheet and the sign-in page need no session. Every other route goes through Signed.
  engine.GET("/admin/style.css", [](Context& c) {
    Harden(c);
    c.Data(200, kCss, Stylesheet());
  }, Lane::kInline);
  engine.GET(kLoginPath, [](Context& c) { Html(c, 200, LoginPage(LangOf(c), false)); }, Lane::kInline);
  engine.POST(kLoginPath, [&site](Context& c) { Login(c, site); }, Lane::kInline);
  engine.POST("/admin/logout", Signed(site, [](Context& c, Site& signed_site, const PageContext&) {
    std::string session = SessionCookie(c);
    // Sign-out is stored by session id together with the cookie's expiry. Signed checks that
    // record, so the cookie is refused on every instance from then on.
    auto err = signed_site.sessions.End(std::string(SessionKeys::SessionId(session)), SessionKeys::Expires(session));
    if (err) return Unavailable(c, *err, false);
    pkg::log::Infof("admin: signed out from %s", c.RemoteAddress());
    SetSession(c, "", 0);
    SeeOther(c, kLoginPath);
  }), Lane::kDatabase);
  for (std::string_view prefix : {"/admin", "/admin/api"}) {
    for (const SitePage& page : SitePages()) {
      std::string_view path = prefix == "/admin" ? page.path : page.api_path;
      engine.GET(std::string(prefix) + std::string(path), Signed(site, page.serve), Lane::kDatabase);
    }
  }
  engine.POST("/admin/messages/{id}", Signed(site, Act), Lane::kDatabase);
}

}  // namespace wxnotice::apiserver::admin
