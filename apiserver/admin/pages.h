#pragma once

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
