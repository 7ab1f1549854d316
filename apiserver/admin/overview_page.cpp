// The overview: load by type, the next firing, the latest runs, sends per
// hour and failures.
#include <nlohmann/json.hpp>

#include "apiserver/admin/api.h"
#include "apiserver/admin/chart.h"
#include "apiserver/admin/errcodes.h"
#include "apiserver/admin/pages.h"
#include "apiserver/admin/serving.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using nlohmann::json;
using pkg::util::HtmlEscape;
using server::Context;

namespace {

// Both label and value are escaped here, so callers pass plain text.
std::string Card(std::string_view label, const std::string& value) {
  return "<div class=\"card\"><span>" + HtmlEscape(label) + "</span><strong>" + HtmlEscape(value) + "</strong></div>\n";
}

std::string OverviewPage(const PageContext& page, const service::Overview& o, const std::string& next_firing) {
  Lang lang = page.lang;
  auto tr = [lang](const char* key) { return std::string(Tr(lang, key)); };
  std::string body = "<h1>" + HtmlEscape(tr("overview.title")) + "</h1>\n<div class=\"cards\">\n";
  body += Card(tr("overview.due"), std::to_string(o.due));
  body += Card(tr("overview.pending"), std::to_string(o.pending));
  // The zone text is appended to "UTC" on each time the cards show.
  body += Card(tr("overview.next"), next_firing + " UTC" + o.zone);
  body += Card(tr("overview.now"), o.now + " UTC" + o.zone);
  body += "</div>\n";

  body += "<h2>" + HtmlEscape(tr("overview.by_type")) + "</h2>\n";
  if (o.types.empty()) {
    body += Notice(tr("overview.no_types"));
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& t : o.types) {
      rows.push_back({Num(t.type_id), HtmlEscape(t.type_name),
                      HtmlEscape(t.sys_name + " / " + std::to_string(t.pasture_id) + " / " + std::to_string(t.service_id)),
                      Num(t.due), Num(t.pending)});
    }
    body += Table(tr("overview.by_type"), {tr("col.id"), tr("col.name"), tr("col.keys"), tr("col.due"), tr("col.pending")},
                  rows, false);
  }

  body += "<h2>" + HtmlEscape(tr("overview.runs")) + "</h2>\n";
  // The caption is hidden here because the heading above already names the table.
  body += o.runs.empty() ? Notice(tr("runs.none")) : RunsTable(lang, tr("overview.runs"), o.runs, o.zone, false);
  body += "<p><a href=\"/admin/runs\">" + HtmlEscape(tr("overview.all_runs")) + "</a></p>\n";

  // The hourly sends are counted in the overview's zone, which the heading names.
  body += "<h2>" + HtmlEscape(tr("overview.sends") + " (UTC" + o.zone + ")") + "</h2>\n" + HourlyChart(o.hours, lang);

  body += "<h2>" + HtmlEscape(tr("overview.causes")) + "</h2>\n";
  if (o.causes.empty()) {
    body += Notice(tr("overview.no_failures"));
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : o.causes) {
      // A failure without an errcode gets a dash cell; its meaning still comes from ErrcodeInWords
      // with the empty code.
      rows.push_back({c.errcode ? Num(*c.errcode) : "<td>—</td>", HtmlEscape(ErrcodeInWords(c.errcode, lang)), Num(c.count),
                      HtmlEscape(c.example)});
    }
    body += Table(tr("overview.causes"), {tr("col.errcode"), tr("col.meaning"), tr("col.count"), tr("col.example")},
                  rows, false);
  }
  return Page(page, tr("overview.title"), "nav.overview", body);
}

// The JSON form carries the same sections as the page. next_firing arrives already formatted as
// clock text in the zone.
std::string OverviewJson(const service::Overview& o, const std::string& next_firing, Lang lang) {
  json types = json::array(), runs = json::array(), hours = json::array(), causes = json::array();
  for (const auto& t : o.types) {
    types.push_back({{"id", t.type_id}, {"type_name", t.type_name}, {"sys_name", t.sys_name},
                     {"pasture_id", t.pasture_id}, {"service_id", t.service_id}, {"due", t.due},
                     {"pending", t.pending}});
  }
  for (const auto& r : o.runs) runs.push_back(RunJson(r));
  for (const auto& h : o.hours) hours.push_back({{"hour", h.hour}, {"sends", h.sends}});
  for (const auto& c : o.causes) {
    causes.push_back({{"errcode", OptionalJson(c.errcode)}, {"meaning", ErrcodeInWords(c.errcode, lang)},
                      {"count", c.count}, {"example", c.example}});
  }
  return Dump({{"now", o.now}, {"next_firing", next_firing}, {"due", o.due}, {"pending", o.pending},
               {"types", types}, {"runs", runs}, {"sends_per_hour", hours}, {"failures", causes}});
}

}  // namespace

// One read of the overview feeds both the HTML and the JSON answer. A failed read is answered as
// unavailable in the form the caller asked for.
void ServeOverview(Context& c, Site& site, const PageContext& page) {
  auto overview = site.views.ReadOverview();
  bool api = ForScripts(c);
  if (!overview) return Unavailable(c, overview.Err(), api);
  // The next firing comes from site rather than from the stored overview, and is written as clock
  // text in the overview's zone.
  std::string next = ClockIn(site.next_firing(), overview->zone);
  api ? Json(c, 200, OverviewJson(*overview, next, page.lang)) : Html(c, 200, OverviewPage(page, *overview, next));
}

}  // namespace wxnotice::apiserver::admin
