// The message types with their rules in words.
#include <nlohmann/json.hpp>

#include "apiserver/admin/api.h"
#include "apiserver/admin/pages.h"
#include "apiserver/admin/rules.h"
#include "apiserver/admin/serving.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using nlohmann::json;
using pkg::util::HtmlEscape;
using server::Context;

namespace {

// Escapes each cell's text before passing the rows to Table. The keys column joins the sys name,
// pasture id and service id, as in "sys / 3 / 7".
std::string TypesPage(const PageContext& page, const std::vector<model::MessageType>& types) {
  Lang lang = page.lang;
  std::vector<std::vector<std::string>> rows;
  for (const auto& t : types) {
    rows.push_back({Num(t.ID), HtmlEscape(t.TypeName),
                    HtmlEscape(t.SysName + " / " + std::to_string(t.PastureID) + " / " + std::to_string(t.ServiceID)),
                    HtmlEscape(RuleInWords(t, lang)), HtmlEscape(t.TemplateID)});
  }
  std::string body = "<h1>" + HtmlEscape(Tr(lang, "types.title")) + "</h1>\n";
  // With no types, the page shows a notice instead of an empty table.
  body += types.empty() ? Notice(Tr(lang, "overview.no_types"))
                        : Table(Tr(lang, "types.caption"),
                                {std::string(Tr(lang, "col.id")), std::string(Tr(lang, "col.name")),
                                 std::string(Tr(lang, "col.keys")), std::string(Tr(lang, "col.rule")),
                                 std::string(Tr(lang, "col.template"))},
                                rows);
  return Page(page, Tr(lang, "types.title"), "nav.types", body);
}

// Gives every raw rule field together with the rule in words, and the words are in the request's
// language.
std::string TypesJson(const std::vector<model::MessageType>& types, Lang lang) {
  json out = json::array();
  for (const auto& t : types) {
    out.push_back({{"id", t.ID}, {"type_name", t.TypeName}, {"sys_name", t.SysName}, {"pasture_id", t.PastureID},
                   {"service_id", t.ServiceID}, {"remind_type", t.RemindType}, {"date_type", t.DateType},
                   {"cycle_type", t.CycleType}, {"delay_time", t.DelayTime}, {"push_date", t.PushDate},
                   {"push_time", t.PushTime}, {"interval_time", t.IntervalTime}, {"push_limit", t.PushLimit},
                   {"template_id", t.TemplateID}, {"rule", RuleInWords(t, lang)}});
  }
  return Dump(out);
}

}  // namespace

void ServeTypes(Context& c, Site& site, const PageContext& page) {
  auto types = site.views.ReadTypes();
  bool api = ForScripts(c);
  // A failed read answers 503 in the form the path asked for, JSON under /admin/api/ or else a
  // page.
  if (!types) return Unavailable(c, types.Err(), api);
  // One handler serves both the page and its JSON endpoint, and the request path alone picks the
  // format.
  api ? Json(c, 200, TypesJson(*types, page.lang)) : Html(c, 200, TypesPage(page, *types));
}

}  // namespace wxnotice::apiserver::admin
