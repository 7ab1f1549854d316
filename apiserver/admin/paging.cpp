/*
 * Turns the before/after query parameters into a cursor, and builds a page's older and newer links
 * from the search's parameters. Those links are given as URLs, as a Link header for scripts, and
 * as a pager nav for pages. Each parameter name may carry a prefix, so a page can page one of its
 * lists with names of its own.
 */
#include "apiserver/admin/paging.h"

#include <charconv>

#include "pkg/http/url.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

std::optional<service::Cursor> ReadCursor(const server::Context& c, std::string_view prefix) {
  service::Cursor cursor;
  for (auto [name, target] : {std::pair{"before", &cursor.before}, std::pair{"after", &cursor.after}}) {
    std::string text = c.Query(std::string(prefix) + name);
    if (text.empty()) continue;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only a positive whole number is accepted. Values such as "0", "-3" or "5a" reject the whole
    // cursor, not just that parameter.
    if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
    *target = n;
  }
  // Both at once make no page: the newer side wins.
  if (cursor.after) cursor.before.reset();
  return cursor;
}

PageLinks LinksBeside(std::string_view path, const std::vector<std::pair<std::string, std::string>>& params,
                      std::string_view prefix, bool older, bool newer, int64_t newest_id, int64_t oldest_id) {
  std::string base(path);
  char separator = '?';
  for (const auto& [name, value] : params) {
    // Empty values are left out of the links, so a blank form field does not become "name=".
    if (value.empty()) continue;
    base += separator + pkg::http::QueryEscape(name) + "=" + pkg::http::QueryEscape(value);
    separator = '&';
  }
  auto link = [&](const char* name, int64_t id) {
    // separator is still '?' when no parameter was added, and '&' once one was.
    return base + separator + std::string(prefix) + name + "=" + std::to_string(id);
  };
  PageLinks links;
  // The older link starts before the oldest id shown; the newer link starts after the newest id
  // shown.
  if (older) links.older = link("before", oldest_id);
  if (newer) links.newer = link("after", newest_id);
  return links;
}

std::string LinkHeader(const PageLinks& links) {
  std::string out;
  // The older link is marked rel="next" and the newer one rel="prev", the same as the pager's
  // anchors below.
  if (!links.older.empty()) out = "<" + links.older + ">; rel=\"next\"";
  if (!links.newer.empty()) out += (out.empty() ? "" : ", ") + ("<" + links.newer + ">; rel=\"prev\"");
  return out;
}

std::string Pager(Lang lang, const PageLinks& links) {
  // With neither link, no nav is emitted at all.
  if (links.older.empty() && links.newer.empty()) return "";
  std::string out = "<nav class=\"pager\" aria-label=\"" + pkg::util::HtmlEscape(Tr(lang, "pager.label")) + "\">";
  if (!links.newer.empty()) {
    out += "<a rel=\"prev\" href=\"" + pkg::util::HtmlEscape(links.newer) + "\">" +
           pkg::util::HtmlEscape(Tr(lang, "pager.newer")) + "</a> ";
  }
  if (!links.older.empty()) {
    out += "<a rel=\"next\" href=\"" + pkg::util::HtmlEscape(links.older) + "\">" +
           pkg::util::HtmlEscape(Tr(lang, "pager.older")) + "</a>";
  }
  return out + "</nav>\n";
}

}  // namespace wxnotice::apiserver::admin
