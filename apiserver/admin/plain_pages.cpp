// The sign-in page, plain text pages and state labels.
#include "apiserver/admin/pages.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using pkg::util::HtmlEscape;

// When wrong_token is set, an error notice goes above the form. The form posts its single `token`
// field to /admin/login, the path that routes.cpp hands to Login.
std::string LoginPage(Lang lang, bool wrong_token) {
  std::string body = "<div class=\"login\">\n<h1>" + HtmlEscape(Tr(lang, "login.title")) + "</h1>\n";
  if (wrong_token) body += Notice(Tr(lang, "login.wrong"), true);
  body += "<form method=\"post\" action=\"/admin/login\">\n<label for=\"token\">" + HtmlEscape(Tr(lang, "login.token")) +
          "</label>\n<input id=\"token\" name=\"token\" type=\"password\" autocomplete=\"current-password\" required"
          " autofocus>\n<button type=\"submit\">" + HtmlEscape(Tr(lang, "login.submit")) + "</button>\n</form>\n</div>\n";
  // The sign-in page gets an empty CSRF token, since it is shown before any session exists.
  return Page(PageContext{lang, ""}, Tr(lang, "login.title"), "", body);
}

// The text goes through Notice with the same flag the sign-in page uses for its wrong-token
// notice.
std::string TextPage(const PageContext& page, std::string_view heading, std::string_view text) {
  return Page(page, heading, "", "<h1>" + HtmlEscape(heading) + "</h1>\n" + Notice(text, true));
}

std::string StateLabel(Lang lang, std::string_view state) {
  std::string key = "state." + std::string(state);
  std::string_view words = Tr(lang, key);
  // A translation equal to its own key is taken as missing, so a state with no `state.` entry
  // shows its raw name. The class always carries that raw name.
  return "<span class=\"state-" + HtmlEscape(state) + "\">" + HtmlEscape(words == key ? state : words) + "</span>";
}

}  // namespace wxnotice::apiserver::admin
