#include "apiserver/admin/chart.h"
#include "apiserver/admin/errcodes.h"
#include "apiserver/admin/pages.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using pkg::util::HtmlEscape;

namespace {

std::string Card(std::string_view label, const std::string& value) {
  return "<div class=\"card\"><span>" + HtmlEscape(label) + "</span><strong>" + HtmlEscape(value) + "</strong></div>\n";
}

}  // namespace

std::string OverviewPage(const PageContext& page, const service::Overview& o, const std::string& next_firing) {
  Lang lang = page.lang;
  auto tr = [lang](const char* key) { return std::string(Tr(lang, key)); };
  std::string body = "<h1>" + HtmlEscape(tr("overview.title")) + "</h1>\n<div class=\"cards\">\n";
  body += Card(tr("overview.due"), std::to_string(o.due));
  body += Card(tr("overview.pending"), std::to_string(o.pending));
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
  body += o.runs.empty() ? Notice(tr("runs.none")) : RunsTable(lang, tr("overview.runs"), o.runs, o.zone, false);
  body += "<p><a href=\"/admin/runs\">" + HtmlEscape(tr("overview.all_runs")) + "</a></p>\n";

  body += "<h2>" + HtmlEscape(tr("overview.sends") + " (UTC" + o.zone + ")") + "</h2>\n" + HourlyChart(o.hours, lang);

  body += "<h2>" + HtmlEscape(tr("overview.causes")) + "</h2>\n";
  if (o.causes.empty()) {
    body += Notice(tr("overview.no_failures"));
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : o.causes) {
      rows.push_back({c.errcode ? Num(*c.errcode) : "<td>—</td>", HtmlEscape(ErrcodeInWords(c.errcode, lang)), Num(c.count),
                      HtmlEscape(c.example)});
    }
    body += Table(tr("overview.causes"), {tr("col.errcode"), tr("col.meaning"), tr("col.count"), tr("col.example")},
                  rows, false);
  }
  return Page(page, tr("overview.title"), "nav.overview", body);
}

}  // namespace wxnotice::apiserver::admin
