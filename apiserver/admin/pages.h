#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/admin/layout.h"
#include "apiserver/admin/paging.h"
#include "apiserver/admin/site.h"
#include "apiserver/model/message_type.h"
#include "apiserver/service/operator_views.h"

// The operators' pages: each page's file serves it and its JSON under
// /admin/api/; the table of pages routes them and makes the navigation.
namespace wxnotice::apiserver::admin {

// A page of the site.
struct SitePage {
  std::string_view path;      // under /admin
  std::string_view api_path;  // of its JSON, under /admin/api
  std::string_view nav;       // the text key of its navigation entry; empty: none
  void (*serve)(server::Context& c, Site& site, const PageContext& page);
};

// Every page, in the navigation's order.
std::span<const SitePage> SitePages();

// The pages' handlers, each in its page's file.
void ServeOverview(server::Context& c, Site& site, const PageContext& page);
void ServeTypes(server::Context& c, Site& site, const PageContext& page);
void ServeMessages(server::Context& c, Site& site, const PageContext& page);
void ServeMessage(server::Context& c, Site& site, const PageContext& page);
void ServeRuns(server::Context& c, Site& site, const PageContext& page);
// POST /admin/messages/{id}: an operator's retry of a recipient or cancel
// of the message.
void Act(server::Context& c, Site& site, const PageContext& page);

std::string LoginPage(Lang lang, bool wrong_token);
// next_firing: "HH:MM:SS" in the database's zone.
std::string OverviewPage(const PageContext& page, const service::Overview& overview, const std::string& next_firing);

// The search form filled with the request's values (by field name), then
// one page of the rows found with the links beside it, or the notice of
// `problem` (a text key) in their place; times in zone.
std::string MessagesPage(const PageContext& page, const std::map<std::string, std::string>& form,
                         const std::vector<service::MessageRow>& rows, const PageLinks& links, const std::string& zone,
                         std::string_view problem);

// One message with a page of its delivery records and the links beside
// it; notice is a text key of what an action just did, or empty.
std::string MessagePage(const PageContext& page, const service::MessageDetail& message, const PageLinks& deliveries,
                        std::string_view notice);

// The runs as a table under caption; times in zone.
std::string RunsTable(Lang lang, std::string_view caption, const std::vector<service::RunRow>& runs,
                      const std::string& zone, bool caption_shown = true);

// A page that says only text, under heading.
std::string TextPage(const PageContext& page, std::string_view heading, std::string_view text);

// A state ("sent", "pending" ...) in the page's words, marked for its colour.
// Table wraps it in a cell.
std::string StateLabel(Lang lang, std::string_view state);

// The template fields of a content document in the order a template shows
// them: "first", then "keyword1", "keyword2" ... by number, then other
// names, then "remark".
std::vector<std::string> FieldOrder(std::vector<std::string> names);

}  // namespace wxnotice::apiserver::admin
