// The search of the messages: the form, a page of what it found.
#include <charconv>

#include <nlohmann/json.hpp>

#include "apiserver/admin/api.h"
#include "apiserver/admin/pages.h"
#include "apiserver/admin/serving.h"
#include "pkg/util/json.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using nlohmann::json;
using pkg::util::HtmlEscape;
using server::Context;
namespace {

// Each input is refilled with the submitted value, so the form keeps showing the current search.
// The "f-" id ties the label to its input.
std::string Field(const std::map<std::string, std::string>& form, Lang lang, const char* name, const char* label,
                  const char* type) {
  auto it = form.find(name);
  std::string value = it == form.end() ? "" : it->second;
  std::string id = std::string("f-") + name;
  return "<div><label for=\"" + id + "\">" + HtmlEscape(Tr(lang, label)) + "</label><input id=\"" + id + "\" name=\"" +
         name + "\" type=\"" + type + "\" value=\"" + HtmlEscape(value) + "\"></div>\n";
}

std::string StateField(const std::map<std::string, std::string>& form, Lang lang) {
  auto it = form.find("state");
  std::string chosen = it == form.end() ? "" : it->second;
  std::string out = "<div><label for=\"f-state\">" + HtmlEscape(Tr(lang, "messages.state")) +
                    "</label><select id=\"f-state\" name=\"state\">\n";
  // The empty value means any state and uses the "messages.any" label; the others use "state."
  // plus the state's name.
  for (const char* state : {"", "pending", "finished", "cancelled"}) {
    std::string key = *state ? std::string("state.") + state : "messages.any";
    out += "<option value=\"" + std::string(state) + "\"" + (chosen == state ? " selected" : "") + ">" +
           HtmlEscape(Tr(lang, key)) + "</option>\n";
  }
  return out + "</select></div>\n";
}

// The recipients of a stored target list, joined; the text itself when it
// does not read as a list.
std::string Recipients(const std::string& target) {
  try {
    auto list = pkg::util::ParseJsonDocument(target);
    std::string out;
    // Entries that are not strings appear as JSON text; an empty list gives an empty string.
    for (const auto& to : list) out += (out.empty() ? "" : ", ") + (to.is_string() ? to.get<std::string>() : to.dump());
    return out;
  } catch (const std::exception&) {
    return target;
  }
}

std::string MessagesPage(const PageContext& page, const std::map<std::string, std::string>& form,
                         const std::vector<service::MessageRow>& rows, const PageLinks& links, const std::string& zone,
                         std::string_view problem) {
  Lang lang = page.lang;
  auto tr = [lang](const char* key) { return std::string(Tr(lang, key)); };
  std::string body = "<h1>" + HtmlEscape(tr("messages.title")) + "</h1>\n";
  body += "<form class=\"search\" method=\"get\" action=\"/admin/messages\" role=\"search\" aria-label=\"" +
          HtmlEscape(tr("messages.search")) + "\">\n";
  body += Field(form, lang, "recipient", "messages.recipient", "text");
  body += Field(form, lang, "id", "messages.id", "text");
  body += Field(form, lang, "sys_name", "messages.sys_name", "text");
  body += Field(form, lang, "pasture_id", "messages.pasture_id", "text");
  body += StateField(form, lang);
  body += Field(form, lang, "from", "messages.from", "text");
  body += Field(form, lang, "to", "messages.to", "text");
  body += "<div><button type=\"submit\">" + HtmlEscape(tr("messages.submit")) + "</button></div>\n</form>\n";

  // A problem replaces the results entirely. "None" is shown only when a valid search found no
  // rows.
  if (!problem.empty()) {
    body += Notice(Tr(lang, problem), true);
  } else if (rows.empty()) {
    body += Notice(tr("messages.none"));
  } else {
    std::vector<std::vector<std::string>> cells;
    for (const auto& m : rows) {
      std::string id = std::to_string(m.id);
      // The id links to the message's own page, which ServeMessage serves.
      cells.push_back({"<td><a href=\"/admin/messages/" + id + "\">" + id + "</a></td>",
                       HtmlEscape(m.sys_name + " / " + std::to_string(m.pasture_id) + " / " + std::to_string(m.service_id)),
                       At(m.created_at, zone), StateLabel(lang, m.state), Num(m.push_count), HtmlEscape(Recipients(m.target))});
    }
    body += Table(tr("messages.caption"),
                  {tr("col.id"), tr("col.keys"), tr("col.created"), tr("col.state"), tr("col.pushes"),
                   tr("col.recipients")},
                  cells);
  }
  body += Pager(lang, links);
  return Page(page, tr("messages.title"), "nav.messages", body);
}

std::string MessagesJson(const std::vector<service::MessageRow>& rows) {
  json out = json::array();
  for (const auto& m : rows) out.push_back(MessageRowJson(m));
  return Dump(out);
}

}  // namespace

// The search's filter from the query; the text key of what is wrong with
// it, if anything.
std::string_view ReadFilter(const Context& c, service::MessageFilter& f, std::map<std::string, std::string>& form) {
  // All seven names are written into form, empty or not. The page refills them, and ServeMessages
  // builds the pager parameters from them.
  for (const char* name : {"recipient", "id", "sys_name", "pasture_id", "state", "from", "to"}) {
    form[name] = c.Query(name);
  }
  f.recipient = form["recipient"];
  f.sys_name = form["sys_name"];
  f.state = form["state"];
  // An unknown state is cleared rather than refused, so such a search covers all states.
  if (f.state != "" && f.state != "pending" && f.state != "finished" && f.state != "cancelled") f.state.clear();
  for (auto [name, target] : {std::pair{"id", &f.id}, std::pair{"pasture_id", &f.pasture_id}}) {
    const std::string& text = form[name];
    if (text.empty()) continue;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Trailing text or overflow fails the whole value. For example, "12x" gives
    // messages.bad_number.
    if (ec != std::errc() || end != text.data() + text.size()) return "messages.bad_number";
    *target = n;
  }
  // SearchTime gets end_of_day true only for "to", so the upper bound is read differently from the
  // lower one.
  for (auto [name, target, end_of_day] :
       {std::tuple{"from", &f.from, false}, std::tuple{"to", &f.to, true}}) {
    if (form[name].empty()) continue;
    auto time = service::SearchTime(form[name], end_of_day);
    if (!time) return "messages.bad_time";
    *target = *time;
  }
  // An empty view means the filter has no problem.
  return {};
}

void ServeMessages(Context& c, Site& site, const PageContext& page) {
  bool api = ForScripts(c);
  service::MessageFilter filter;
  std::map<std::string, std::string> form;
  std::string_view problem = ReadFilter(c, filter, form);
  auto cursor = ReadCursor(c);
  // A bad cursor is reported with the same text key as a bad number in the form.
  if (problem.empty() && !cursor) problem = "messages.bad_number";
  if (!problem.empty()) {
    // The JSON error is always in English, whatever the page's language.
    if (api) return Json(c, 400, nlohmann::json{{"error", Tr(Lang::kEn, problem)}}.dump());
    // The refused page still shows the form as submitted, with no rows and no pager.
    return Html(c, 400, MessagesPage(page, form, {}, {}, "", problem));
  }
  auto found = site.views.SearchMessages(filter, *cursor);
  if (!found) return Unavailable(c, found.Err(), api);
  std::vector<std::pair<std::string, std::string>> params;
  // Every filter field goes into the pager links, so older and newer pages keep the same search;
  // LinksBeside drops empty values.
  for (const char* name : {"recipient", "id", "sys_name", "pasture_id", "state", "from", "to"}) {
    params.emplace_back(name, form[name]);
  }
  PageLinks links = LinksOf(*found, c.Path(), params);
  if (api) {
    c.SetHeader("Link", LinkHeader(links));
    return Json(c, 200, MessagesJson(found->rows));
  }
  // The zone is read only for the HTML page; the JSON rows are sent without it.
  auto zone = site.views.ReadZone();
  if (!zone) return Unavailable(c, zone.Err(), api);
  Html(c, 200, MessagesPage(page, form, found->rows, links, *zone, {}));
}

}  // namespace wxnotice::apiserver::admin
