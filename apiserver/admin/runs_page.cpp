// The runs of the reminder job, newest first.
#include <nlohmann/json.hpp>

#include "apiserver/admin/api.h"
#include "apiserver/admin/pages.h"
#include "apiserver/admin/serving.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using nlohmann::json;
using pkg::util::HtmlEscape;
using server::Context;

// Builds one row per run, with the start time rendered in zone by At. The duration cell is built
// here with its " ms" unit, and the instance name is escaped. The headers follow the same order as
// the cells.
std::string RunsTable(Lang lang, std::string_view caption, const std::vector<service::RunRow>& runs,
                      const std::string& zone, bool caption_shown) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : runs) {
    rows.push_back({At(r.started_at, zone), "<td class=\"num\">" + std::to_string(r.duration_ms) + " ms</td>", Num(r.due),
                    Num(r.claimed), Num(r.sent), Num(r.failed), Num(r.skipped), HtmlEscape(r.instance)});
  }
  std::vector<std::string> headers;
  for (const char* key : {"col.start", "col.duration", "col.due", "col.claimed", "col.sent", "col.failed",
                          "col.skipped", "col.instance"}) {
    headers.emplace_back(Tr(lang, key));
  }
  return Table(caption, headers, rows, caption_shown);
}

namespace {

std::string RunsPage(const PageContext& page, const std::vector<service::RunRow>& runs, const PageLinks& links,
                     const std::string& zone) {
  Lang lang = page.lang;
  std::string body = "<h1>" + HtmlEscape(Tr(lang, "runs.title")) + "</h1>\n";
  // With no runs, a notice replaces the table. The pager is appended either way.
  body += runs.empty() ? Notice(Tr(lang, "runs.none")) : RunsTable(lang, Tr(lang, "runs.caption"), runs, zone);
  body += Pager(lang, links);
  return Page(page, Tr(lang, "runs.title"), "nav.runs", body);
}

std::string RunsJson(const std::vector<service::RunRow>& runs) {
  json out = json::array();
  for (const auto& r : runs) out.push_back(RunJson(r));
  return Dump(out);
}

}  // namespace

void ServeRuns(Context& c, Site& site, const PageContext& page) {
  bool api = ForScripts(c);
  // The cursor comes from the unprefixed `before` and `after` fields. A field that is not a
  // positive number is refused as a bad cursor.
  auto cursor = ReadCursor(c);
  if (!cursor) return BadCursor(c, page, api);
  auto runs = site.views.ReadRunsPage(*cursor);
  if (!runs) return Unavailable(c, runs.Err(), api);
  PageLinks links = LinksOf(*runs, c.Path(), {});
  // The JSON answer carries its page links in the Link header and never reads the zone. Only the
  // HTML page reads it, to render the start times.
  if (api) {
    c.SetHeader("Link", LinkHeader(links));
    return Json(c, 200, RunsJson(runs->rows));
  }
  auto zone = site.views.ReadZone();
  if (!zone) return Unavailable(c, zone.Err(), api);
  Html(c, 200, RunsPage(page, runs->rows, links, *zone));
}

}  // namespace wxnotice::apiserver::admin
