/*
 * Sends every answer of the operators' pages through Harden, which sets the security headers, and
 * then writes the body as HTML, as JSON or as an empty 303 redirect. Small helpers read the
 * request: its language, whether its path is under /admin/api/, and a positive number at the end
 * of its path. The shared error answers are 503 when the database cannot be read and 400 for a bad
 * cursor, and each comes as JSON or as a page. ClockIn formats an instant at a fixed offset.
 */
#include "apiserver/admin/serving.h"

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "apiserver/admin/pages.h"
#include "pkg/log/log.h"

namespace wxnotice::apiserver::admin {

using server::Context;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

}  // namespace

// Html, Json and SeeOther each call this before writing, so every answer written through them
// carries the same headers.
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
  // The redirect has an empty body, and the browser follows Location with a GET.
  c.Data(303, kHtml, "");
}

Lang LangOf(const Context& c) { return LangFrom(c.GetHeader("Accept-Language")); }

bool ForScripts(const Context& c) { return c.Path().starts_with("/admin/api/"); }

std::optional<int64_t> PathId(const Context& c) {
  std::string_view path = c.Path();
  // Takes the text after the last slash: "/admin/messages/42" gives "42".
  std::string_view digits = path.substr(path.rfind('/') + 1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Rejects anything but a whole positive number. For "42x", from_chars stops before the x. "0"
  // parses but fails id <= 0. An empty tail is a parse error.
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
  return id;
}

void Unavailable(Context& c, const pkg::util::Error& err, bool json) {
  // The error text goes only to the log, and the answer carries a fixed message.
  pkg::log::Errorf("admin: %s %s: %s", c.Method(), c.Path(), err.Text());
  c.SetHeader("Retry-After", "1");
  if (json) return Json(c, 503, R"({"error":"database unavailable"})");
  Html(c, 503, TextPage(PageContext{LangOf(c), ""}, "503", "database unavailable"));
}

void BadCursor(Context& c, const PageContext& page, bool api) {
  if (api) return Json(c, 400, nlohmann::json{{"error", "before, after: a positive number"}}.dump());
  Html(c, 400, TextPage(page, "400", "before, after: a positive number"));
}

std::string ClockIn(std::chrono::system_clock::time_point at, const std::string& zone) {
  int64_t offset = 0;
  if (zone.size() == 6) {
    // A zone of exactly six characters is read as a sign, two hour digits, a separator and two
    // minute digits. "+08:00" gives 8*3600 = 28800 seconds. "-05:30" gives -(5*3600+30*60) =
    // -19800. Any other length leaves the offset at 0.
    offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 + ((zone[4] - '0') * 10 + (zone[5] - '0')) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  // Shifting the Unix seconds and formatting with gmtime_r gives the wall time at that offset
  // without using the process's time zone.
  std::time_t t = std::chrono::system_clock::to_time_t(at) + offset;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

}  // namespace wxnotice::apiserver::admin
