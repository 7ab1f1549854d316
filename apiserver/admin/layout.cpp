/*
 * Builds the HTML of the operators' pages as strings. Page wraps a body in the shared document
 * frame, while Table, Num, At, Notice and CsrfField make the pieces that go inside it. Stylesheet
 * returns the constant CSS that those pieces' classes refer to. Plain-text arguments are escaped
 * here with HtmlEscape, but bodies and cells are taken as ready HTML, so callers must escape
 * whatever they put into them.
 */
#include "apiserver/admin/layout.h"

#include "apiserver/admin/pages.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using pkg::util::HtmlEscape;
namespace {

// The CSS behind the class names used here and in the page builders, linked by Page as
// /admin/style.css. It gives visible focus outlines, a skip link shown only on focus, colours for
// state-* labels, and a single-column key/value layout below 600 px.
constexpr std::string_view kStylesheet = R"css(*{box-sizing:border-box}
body{margin:0;font:16px/1.5 system-ui,-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif;color:#1b1f24;background:#f4f6f8}
a{color:#0b57d0}
a:focus,button:focus,input:focus,select:focus,.scroll:focus{outline:3px solid #e8a200;outline-offset:2px}
.skip{position:absolute;left:-9999px}
.skip:focus{left:8px;top:8px;background:#fff;color:#0b57d0;padding:4px 8px}
header{background:#17324d;color:#fff;padding:8px 16px}
header .brand{font-weight:600;margin-right:16px}
header nav ul{list-style:none;margin:0;padding:0;display:flex;flex-wrap:wrap;gap:4px 16px;align-items:center}
header a{color:#fff;display:inline-block;padding:8px 0}
header a[aria-current=page]{font-weight:700;text-decoration-thickness:3px}
header form{margin:0}
header button{background:transparent;border:1px solid #fff;min-height:36px}
main{padding:16px;max-width:1200px;margin:0 auto}
h1{font-size:1.5rem;margin:.5rem 0 1rem}
h2{font-size:1.15rem;margin:1.5rem 0 .5rem}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;width:100%;background:#fff;font-size:.9rem}
caption{text-align:left;font-weight:600;padding:4px 0}
th,td{border:1px solid #cfd6de;padding:4px 8px;text-align:left;vertical-align:top}
th{background:#e9eef3;white-space:nowrap}
.hidden-caption{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
td.num{text-align:right;white-space:nowrap}
form.search{display:grid;grid-template-columns:repeat(auto-fill,minmax(170px,1fr));gap:8px 12px;align-items:end;background:#fff;padding:12px;border:1px solid #cfd6de}
label{display:block;font-size:.9rem;font-weight:600}
input,select,button{font:inherit;padding:6px 10px;min-height:44px}
input,select{width:100%;border:1px solid #8a96a3;border-radius:4px;background:#fff}
button{background:#0b57d0;color:#fff;border:0;border-radius:4px;cursor:pointer}
button.danger{background:#b3261e}
form.inline{display:inline;margin:0}
.notice{padding:8px 12px;border-left:4px solid #0b57d0;background:#fff;margin:8px 0}
.pager{display:flex;gap:16px;margin:8px 0}
.notice.error{border-color:#b3261e}
.state-sent,.state-finished{color:#146c2e;font-weight:600}
.state-failed,.state-cancelled{color:#b3261e;font-weight:600}
.state-retrying,.state-pending{color:#7a4f00;font-weight:600}
dl.kv{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px;background:#fff;padding:12px;border:1px solid #cfd6de;margin:0}
dl.kv dt{font-weight:600}
dl.kv dd{margin:0;overflow-wrap:anywhere}
.card{background:#fff;border:1px solid #cfd6de;border-radius:6px;padding:12px;max-width:480px}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(140px,1fr));gap:8px}
.cards .card strong{display:block;font-size:1.5rem}
.chart{width:100%;height:auto;background:#fff;border:1px solid #cfd6de}
.login{max-width:380px;margin:8vh auto;background:#fff;padding:24px;border:1px solid #cfd6de;border-radius:6px}
.login button{width:100%;margin-top:12px}
@media (max-width:600px){main{padding:8px}th,td{padding:4px}dl.kv{grid-template-columns:1fr}}
)css";

}  // namespace

std::string Page(const PageContext& page, std::string_view title, std::string_view nav, std::string_view body) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"" + std::string(HtmlLang(page.lang)) +
                    "\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>" + HtmlEscape(title) + " · " + HtmlEscape(Tr(page.lang, "title")) + "</title>\n"
                    "<link rel=\"stylesheet\" href=\"/admin/style.css\">\n</head>\n<body>\n"
                    "<a class=\"skip\" href=\"#main\">" + HtmlEscape(Tr(page.lang, "skip")) + "</a>\n<header>\n";
  // An empty csrf marks a signed-out page such as sign-in. Such a page gets only the brand text,
  // with no navigation and no sign-out form carrying a token.
  if (!page.csrf.empty()) {
    out += "<nav aria-label=\"" + HtmlEscape(Tr(page.lang, "nav")) + "\"><ul>\n<li class=\"brand\">" +
           HtmlEscape(Tr(page.lang, "title")) + "</li>\n";
    for (const SitePage& entry : SitePages()) {
      // Site pages without a nav key can still be reached but are not listed in the menu.
      if (entry.nav.empty()) continue;
      // The entry whose nav key equals the nav argument gets aria-current, which the stylesheet
      // shows in bold. An empty nav marks no entry, because entries with an empty key were
      // skipped.
      out += "<li><a href=\"/admin" + std::string(entry.path) + "\"" +
             (entry.nav == nav ? " aria-current=\"page\"" : "") + ">" + HtmlEscape(Tr(page.lang, entry.nav)) +
             "</a></li>\n";
    }
    // Sign-out is a POST form carrying the session's CSRF field, not a plain link.
    out += "<li><form method=\"post\" action=\"/admin/logout\">" + CsrfField(page) + "<button type=\"submit\">" +
           HtmlEscape(Tr(page.lang, "signout")) + "</button></form></li>\n</ul></nav>\n";
  } else {
    out += "<span class=\"brand\">" + HtmlEscape(Tr(page.lang, "title")) + "</span>\n";
  }
  out += "</header>\n<main id=\"main\">\n";
  out += body;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

std::string Table(std::string_view caption, const std::vector<std::string>& headers,
                  const std::vector<std::vector<std::string>>& rows, bool caption_shown) {
  // The scrolling wrapper is focusable and labelled with the caption, so keyboard users can scroll
  // a wide table.
  std::string out = "<div class=\"scroll\" role=\"region\" tabindex=\"0\" aria-label=\"" + HtmlEscape(caption) +
                    "\">\n<table>\n<caption" + (caption_shown ? "" : " class=\"hidden-caption\"") + ">" +
                    HtmlEscape(caption) + "</caption>\n<thead><tr>";
  for (const auto& h : headers) out += "<th scope=\"col\">" + HtmlEscape(h) + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (const auto& row : rows) {
    out += "<tr>";
    // A cell that already starts with "<td" is used as is, which lets Num supply its own
    // right-aligned cell; any other text is wrapped in a plain td. Nothing pads a row to the
    // number of headers.
    for (const auto& cell : row) out += cell.starts_with("<td") ? cell : "<td>" + cell + "</td>";
    out += "</tr>\n";
  }
  return out + "</tbody>\n</table>\n</div>\n";
}

std::string At(const std::string& time, const std::string& zone) {
  if (time.empty()) return "";
  return pkg::util::HtmlEscape(time + " UTC" + zone);
}

std::string Num(int64_t n) { return "<td class=\"num\">" + std::to_string(n) + "</td>"; }

std::string Notice(std::string_view text, bool error) {
  // Error notices use role alert so assistive technology announces them at once; other notices use
  // role status.
  return std::string("<p class=\"notice") + (error ? " error\" role=\"alert\">" : "\" role=\"status\">") +
         HtmlEscape(text) + "</p>\n";
}

std::string CsrfField(const PageContext& page) {
  // The token is escaped because it sits inside a quoted attribute value.
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + HtmlEscape(page.csrf) + "\">";
}

std::string_view Stylesheet() { return kStylesheet; }

}  // namespace wxnotice::apiserver::admin
