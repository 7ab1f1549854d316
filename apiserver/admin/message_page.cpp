// One message: its facts, content, deliveries and the operators' actions on it.
#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "apiserver/admin/api.h"
#include "apiserver/admin/errcodes.h"
#include "apiserver/admin/pages.h"
#include "apiserver/admin/rules.h"
#include "apiserver/admin/serving.h"
#include "pkg/util/json.h"
#include "pkg/util/text.h"

namespace wxnotice::apiserver::admin {

using nlohmann::json;
using pkg::util::HtmlEscape;
using server::Context;
namespace {

using nlohmann::json;

// Where a field's name puts it: first, keywords by number, others, remark.
std::pair<int, int64_t> Rank(const std::string& name) {
  // Ranks are pairs, and FieldOrder compares them before the names. For example, "keyword12" gives
  // {1, 12}, so it sorts after "keyword2" ({1, 2}) although it comes before it as text.
  if (name == "first") return {0, 0};
  if (name == "remark") return {3, 0};
  // A name must be "keyword" followed only by digits, and at most 16 characters long. That allows
  // at most nine digits, which always fit stoll.
  if (name.starts_with("keyword") && name.size() > 7 &&
      std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; }) && name.size() < 17) {
    return {1, std::stoll(name.substr(7))};
  }
  // Any other name ranks between the keywords and "remark", including a bare "keyword" or
  // "keyword1a".
  return {2, 0};
}

// Strings are shown without their quotes; numbers, objects and other values appear as their JSON
// text.
std::string Text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The template message as its recipient reads it.
std::string Content(Lang lang, const std::string& document) {
  json doc;
  try {
    // A document that fails to parse, or is not an object, yields a notice with the reason in
    // place of the card, so the rest of the page still renders.
    doc = pkg::util::ParseJsonDocument(document);
    if (!doc.is_object()) throw std::invalid_argument("not a JSON object");
  } catch (const std::exception& e) {
    return Notice(std::string(Tr(lang, "message.unreadable")) + " " + e.what(), true);
  }
  std::string out = "<div class=\"card\">\n<dl class=\"kv\">\n";
  if (auto data = doc.find("data"); data != doc.end() && data->is_object()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : data->items()) names.push_back(name);
    for (const auto& name : FieldOrder(names)) {
      const json& field = (*data)[name];
      // A field may be an object holding "value" or a bare value; either way only its text is
      // shown.
      std::string value = field.is_object() && field.contains("value") ? Text(field["value"]) : Text(field);
      out += "<dt>" + HtmlEscape(name) + "</dt><dd>" + HtmlEscape(value) + "</dd>\n";
    }
  }
  out += "</dl>\n<dl class=\"kv\">\n<dt>" + HtmlEscape(Tr(lang, "message.template")) + "</dt><dd>" +
         HtmlEscape(doc.contains("template_id") ? Text(doc["template_id"]) : "") + "</dd>\n";
  // The mini-program row is added only when pagepath is present and non-empty; a missing appid
  // shows as empty.
  if (auto mp = doc.find("miniprogram"); mp != doc.end() && mp->is_object() && mp->contains("pagepath") &&
                                         !Text((*mp)["pagepath"]).empty()) {
    out += "<dt>" + HtmlEscape(Tr(lang, "message.page")) + "</dt><dd>" +
           HtmlEscape(Text(mp->value("appid", json(""))) + " " + Text((*mp)["pagepath"])) + "</dd>\n";
  }
  return out + "</dl>\n</div>\n";
}

std::string RetryForm(const PageContext& page, int64_t message_id, const service::DeliveryRow& d) {
  // The label names the recipient and the push number, so each row's retry button is told apart
  // from the others.
  std::string label = Format(Tr(page.lang, "message.retry_label"), {d.openid, std::to_string(d.push_no)});
  // Posts to the message's own path with action=retry, openid and push_no, which are the fields
  // Act reads back.
  return "<form class=\"inline\" method=\"post\" action=\"/admin/messages/" + std::to_string(message_id) + "\">" +
         CsrfField(page) + "<input type=\"hidden\" name=\"action\" value=\"retry\">" +
         "<input type=\"hidden\" name=\"openid\" value=\"" + HtmlEscape(d.openid) + "\">" +
         "<input type=\"hidden\" name=\"push_no\" value=\"" + std::to_string(d.push_no) + "\">" +
         "<button type=\"submit\" aria-label=\"" + HtmlEscape(label) + "\">" + HtmlEscape(Tr(page.lang, "message.retry")) +
         "</button></form>";
}

std::string Errcode(Lang lang, std::optional<int64_t> errcode, const std::string& state) {
  // The states "sent", "pending" and "done" show no result; any other state shows the code, when
  // there is one, followed by its meaning.
  if (state == "sent" || state == "pending" || state == "done") return "";
  return (errcode ? std::to_string(*errcode) + " " : std::string()) + ErrcodeInWords(errcode, lang);
}

std::string MessagePage(const PageContext& page, const service::MessageDetail& m, const PageLinks& deliveries,
                        std::string_view notice) {
  Lang lang = page.lang;
  auto tr = [lang](const char* key) { return std::string(Tr(lang, key)); };
  const service::MessageRow& row = m.row;
  std::string id = std::to_string(row.id);
  std::string title = Format(Tr(lang, "message.title"), {id});
  std::string body = "<h1>" + HtmlEscape(title) + "</h1>\n";
  // notice is a text key and is translated here. Keys ending in "refused", and "csrf", are shown
  // as errors.
  if (!notice.empty()) body += Notice(Tr(lang, notice), notice.ends_with("refused") || notice == "csrf");

  body += "<h2>" + HtmlEscape(tr("message.facts")) + "</h2>\n<dl class=\"kv\">\n";
  auto fact = [&](const char* key, const std::string& html) {
    body += "<dt>" + HtmlEscape(tr(key)) + "</dt><dd>" + html + "</dd>\n";
  };
  fact("col.keys", HtmlEscape(row.sys_name + " / " + std::to_string(row.pasture_id) + " / " + std::to_string(row.service_id)));
  fact("message.type", m.type ? HtmlEscape(m.type->TypeName + " — " + RuleInWords(*m.type, lang)) : HtmlEscape(tr("message.no_type")));
  fact("col.state", StateLabel(lang, row.state));
  fact("col.pushes", std::to_string(row.push_count));
  fact("col.created", At(row.created_at, m.zone));
  fact("col.updated", At(row.updated_at, m.zone));
  body += "</dl>\n";
  // The cancel form is offered only while the message is pending.
  if (row.state == "pending") {
    body += "<form method=\"post\" action=\"/admin/messages/" + id + "\">" + CsrfField(page) +
            "<input type=\"hidden\" name=\"action\" value=\"cancel\"><p><button class=\"danger\" type=\"submit\">" +
            HtmlEscape(tr("message.cancel")) + "</button></p></form>\n";
  }

  body += "<h2>" + HtmlEscape(tr("message.content")) + "</h2>\n" + Content(lang, m.content);

  body += "<h2>" + HtmlEscape(tr("message.recipients")) + "</h2>\n<ul>\n";
  try {
    // target is read as a JSON list of recipients; text that does not parse is shown whole as a
    // single item.
    for (const auto& to : pkg::util::ParseJsonDocument(row.target)) body += "<li>" + HtmlEscape(Text(to)) + "</li>\n";
  } catch (const std::exception&) {
    body += "<li>" + HtmlEscape(row.target) + "</li>\n";
  }
  body += "</ul>\n";

  body += "<h2>" + HtmlEscape(tr("message.deliveries")) + "</h2>\n";
  if (m.deliveries.rows.empty()) {
    body += Notice(tr("message.no_deliveries"));
  } else {
    // A record with a retry pending offers no second one.
    std::set<std::pair<std::string, int64_t>> pending;
    // Pending retries are gathered first, so each delivery row needs only one lookup to know
    // whether a retry is already queued.
    for (const auto& a : m.actions) {
      if (a.action == "retry" && a.state == "pending") pending.emplace(a.openid, a.push_no);
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& d : m.deliveries.rows) {
      std::string result = HtmlEscape(Errcode(lang, d.errcode, d.state));
      if (!d.errmsg.empty() && d.state != "sent") result += "<br><small>" + HtmlEscape(d.errmsg) + "</small>";
      std::string action;
      // A queued retry wins over the row's state. Otherwise only a failed delivery offers the
      // retry form, and every other row leaves the action cell empty.
      if (pending.contains({d.openid, d.push_no})) {
        action = HtmlEscape(tr("message.retry_pending"));
      } else if (d.state == "failed") {
        action = RetryForm(page, row.id, d);
      }
      rows.push_back({HtmlEscape(d.openid), Num(d.push_no), StateLabel(lang, d.state), Num(d.attempts), result,
                      At(d.first_attempt_at, m.zone), At(d.last_attempt_at, m.zone), At(d.next_attempt_at, m.zone),
                      action});
    }
    body += Table(tr("message.deliveries"),
                  {tr("col.recipient"), tr("col.push"), tr("col.state"), tr("col.attempts"), tr("col.result"),
                   tr("col.first"), tr("col.last"), tr("col.next"), tr("col.action")},
                  rows, false);
  }
  // These pager links carry the "deliveries_" prefix that ServeMessage gave LinksOf, and they page
  // through the deliveries only.
  body += Pager(lang, deliveries);

  // The actions section is left out entirely when no action was ever requested.
  if (!m.actions.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& a : m.actions) {
      std::string what = a.action == "retry" ? Format(Tr(lang, "action.retry"), {a.openid, std::to_string(a.push_no)})
                                             : tr("action.cancel");
      rows.push_back({HtmlEscape(what), At(a.requested_at, m.zone), StateLabel(lang, a.state), At(a.done_at, m.zone),
                      HtmlEscape(Errcode(lang, a.errcode, a.state))});
    }
    body += "<h2>" + HtmlEscape(tr("message.actions")) + "</h2>\n" +
            Table(tr("message.actions"),
                  {tr("col.action"), tr("col.requested"), tr("col.state"), tr("col.done"), tr("col.result")}, rows,
                  false);
  }
  return Page(page, title, "nav.messages", body);
}

std::string MessageJson(const service::MessageDetail& m, Lang lang) {
  json out = MessageRowJson(m.row);
  try {
    // Content is embedded as JSON when it parses and as the raw string when it does not, so the
    // field's type differs between messages.
    out["content"] = pkg::util::ParseJsonDocument(m.content);
  } catch (const std::exception&) {
    out["content"] = m.content;
  }
  out["rule"] = m.type ? json(RuleInWords(*m.type, lang)) : json(nullptr);
  json deliveries = json::array(), actions = json::array();
  for (const auto& d : m.deliveries.rows) {
    // "meaning" is null only for sent deliveries. Unlike the page's Errcode, which also blanks
    // "pending" and "done", a pending delivery still gets words here.
    deliveries.push_back({{"openid", d.openid}, {"push_no", d.push_no}, {"state", d.state},
                          {"attempts", d.attempts}, {"errcode", OptionalJson(d.errcode)},
                          {"meaning", d.state == "sent" ? json(nullptr) : json(ErrcodeInWords(d.errcode, lang))},
                          {"errmsg", d.errmsg}, {"platform_msgid", d.platform_msgid},
                          {"first_attempt_at", d.first_attempt_at}, {"last_attempt_at", d.last_attempt_at},
                          {"next_attempt_at", OrNull(d.next_attempt_at)}});
  }
  for (const auto& a : m.actions) {
    actions.push_back({{"action", a.action}, {"openid", a.openid}, {"push_no", a.push_no}, {"state", a.state},
                       {"errcode", OptionalJson(a.errcode)}, {"errmsg", a.errmsg}, {"requested_at", a.requested_at},
                       {"done_at", OrNull(a.done_at)}});
  }
  out["deliveries"] = deliveries;
  out["actions"] = actions;
  return Dump(out);
}

}  // namespace

std::vector<std::string> FieldOrder(std::vector<std::string> names) {
  // stable_sort with the names themselves as the tie-break. Names of equal rank, such as two
  // "other" fields, come out in text order.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto ra = Rank(a), rb = Rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  return names;
}

void ServeMessage(Context& c, Site& site, const PageContext& page) {
  bool api = ForScripts(c);
  auto id = PathId(c);
  auto cursor = ReadCursor(c, "deliveries_");
  // Only a bad cursor is refused here, before anything is read.
  if (!cursor) return BadCursor(c, page, api);
  auto found = id ? site.views.ReadMessage(*id, *cursor) : std::optional<service::MessageDetail>();
  // A failed read is answered as unavailable. A message that does not exist is told apart just
  // below and answered with 404.
  if (!found) return Unavailable(c, found.Err(), api);
  if (!*found) {
    if (api) return Json(c, 404, R"({"error":"no such message"})");
    return Html(c, 404, TextPage(page, "404", Tr(page.lang, "message.not_found")));
  }
  // The "deliveries_" prefix names this page's cursor parameters, matching the ReadCursor call
  // above.
  PageLinks links = LinksOf((*found)->deliveries, c.Path(), {}, "deliveries_");
  if (api) {
    c.SetHeader("Link", LinkHeader(links));
    return Json(c, 200, MessageJson(**found, page.lang));
  }
  // What a form just did, by the key it was sent back with.
  std::string done = c.Query("done");
  // The notice is shown only when done equals one of these four keys. Any other value gets the
  // page with no notice, so the query cannot choose an arbitrary text key.
  for (const char* key : {"message.retry_requested", "message.retry_refused", "message.cancelled",
                          "message.cancel_refused"}) {
    if (done == key) return Html(c, 200, MessagePage(page, **found, links, key));
  }
  Html(c, 200, MessagePage(page, **found, links, {}));
}

void Act(Context& c, Site& site, const PageContext& page) {
  auto id = PathId(c);
  // Without an id, nothing is changed and the answer is 404.
  if (!id) return Html(c, 404, TextPage(page, "404", Tr(page.lang, "message.not_found")));
  std::string action = c.FormValue("action");
  pkg::util::Result<bool> done = false;
  std::string outcome;
  if (action == "retry") {
    int64_t push_no = 0;
    std::string text = c.FormValue("push_no");
    // If push_no does not start with digits, it stays 0 and is passed to RequestRetry as such.
    std::from_chars(text.data(), text.data() + text.size(), push_no);
    done = site.reminders.RequestRetry(*id, c.FormValue("openid"), push_no);
    // A refusal and a failed call both pick the refused key, but a failed call is answered as
    // unavailable below before the key is used.
    outcome = done && *done ? "message.retry_requested" : "message.retry_refused";
  } else if (action == "cancel") {
    done = site.reminders.CancelMessage(*id);
    outcome = done && *done ? "message.cancelled" : "message.cancel_refused";
  } else {
    // Any other action is answered with 400 before anything is changed.
    return Html(c, 400, TextPage(page, "400", "action: retry or cancel"));
  }
  if (!done) return Unavailable(c, done.Err(), false);
  pkg::log::Infof("admin: %s of message %d from %s: %s", action, *id, c.RemoteAddress(), outcome);
  // Redirects back to the message page with the outcome key, which ServeMessage turns into the
  // notice. Reloading that page does not post again.
  SeeOther(c, "/admin/messages/" + std::to_string(*id) + "?done=" + outcome);
}

}  // namespace wxnotice::apiserver::admin
