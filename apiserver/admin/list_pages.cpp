// The sign-in page, the message types, the runs, and plain text pages.
#include "apiserver/admin/pages.h"
#include "apiserver/admin/rules.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using pkg::util::HtmlEscape;

// Renders the sign-in form in a context with an empty csrf, so Page leaves out navigation and
// sign-out. wrong_token adds an error notice above the form.
std::string LoginPage(Lang lang, bool wrong_token) {
  std::string body = "<div class=\"login\">\n<h1>" + HtmlEscape(Tr(lang, "login.title")) + "</h1>\n";
  if (wrong_token) body += Notice(Tr(lang, "login.wrong"), true);
  body += "<form method=\"post\" action=\"/admin/login\">\n<label for=\"token\">" + HtmlEscape(Tr(lang, "login.token")) +
          "</label>\n<input id=\"token\" name=\"token\" type=\"password\" autocomplete=\"current-password\" required"
          " autofocus>\n<button type=\"submit\">" + HtmlEscape(Tr(lang, "login.submit")) + "</button>\n</form>\n</div>\n";
  return Page(PageContext{lang, ""}, Tr(lang, "login.title"), "", body);
}

std::string TypesPage(const PageContext& page, const std::vector<model::MessageType>& types) {
  Lang lang = page.lang;
  std::vector<std::vector<std::string>> rows;
  for (const auto& t : types) {
    // Cells are escaped here because Table takes cells as HTML. The keys column joins system,
    // pasture id and service id with slashes.
    rows.push_back({Num(t.ID), HtmlEscape(t.TypeName),
                    HtmlEscape(t.SysName + " / " + std::to_string(t.PastureID) + " / " + std::to_string(t.ServiceID)),
                    HtmlEscape(RuleInWords(t, lang)), HtmlEscape(t.TemplateID)});
  }
  std::string body = "<h1>" + HtmlEscape(Tr(lang, "types.title")) + "</h1>\n";
  // An empty list shows a notice instead of a table with no rows.
  body += types.empty() ? Notice(Tr(lang, "overview.no_types"))
                        : Table(Tr(lang, "types.caption"),
                                {std::string(Tr(lang, "col.id")), std::string(Tr(lang, "col.name")),
                                 std::string(Tr(lang, "col.keys")), std::string(Tr(lang, "col.rule")),
                                 std::string(Tr(lang, "col.template"))},
                                rows);
  return Page(page, Tr(lang, "types.title"), "nav.types", body);
}

// Duration is built as its own right-aligned td with " ms" appended, because Num has no unit, and
// Table keeps cells starting with "<td" unwrapped.
std::string RunsTable(Lang lang, std::string_view caption, const std::vector<service::RunRow>& runs, const std::string& zone,
                      bool caption_shown) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : runs) {
    rows.push_back({At(r.started_at, zone), "<td class=\"num\">" + std::to_string(r.duration_ms) + " ms</td>", Num(r.due),
                    Num(r.claimed), Num(r.sent), Num(r.failed), Num(r.skipped), HtmlEscape(r.instance)});
  }
  std::vector<std::string> headers;
  // The header order must match the cell order above: start, duration, due, claimed, sent, failed,
  // skipped, instance.
  for (const char* key : {"col.start", "col.duration", "col.due", "col.claimed", "col.sent", "col.failed",
                          "col.skipped", "col.instance"}) {
    headers.emplace_back(Tr(lang, key));
  }
  return Table(caption, headers, rows, caption_shown);
}

std::string RunsPage(const PageContext& page, const std::vector<service::RunRow>& runs, const PageLinks& links,
                     const std::string& zone) {
  Lang lang = page.lang;
  std::string body = "<h1>" + HtmlEscape(Tr(lang, "runs.title")) + "</h1>\n";
  body += runs.empty() ? Notice(Tr(lang, "runs.none")) : RunsTable(lang, Tr(lang, "runs.caption"), runs, zone);
  // The pager follows the table or the notice in every case, including when there are no runs.
  body += Pager(lang, links);
  return Page(page, Tr(lang, "runs.title"), "nav.runs", body);
}

std::string TextPage(const PageContext& page, std::string_view heading, std::string_view text) {
  // The text appears as an error notice under the heading, and no navigation entry is marked.
  return Page(page, heading, "", "<h1>" + HtmlEscape(heading) + "</h1>\n" + Notice(text, true));
}

// Looks up "state." plus the state. Tr returns the key unchanged when it is missing, so an unknown
// state such as "paused" shows its raw name. The class state-<state> picks the colour, for example
// red for state-failed.
std::string StateLabel(Lang lang, std::string_view state) {
  std::string key = "state." + std::string(state);
  std::string_view words = Tr(lang, key);
  return "<span class=\"state-" + HtmlEscape(state) + "\">" + HtmlEscape(words == key ? state : words) + "</span>";
}

}  // namespace wxnotice::apiserver::admin
