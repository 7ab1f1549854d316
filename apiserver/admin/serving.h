#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiserver/admin/i18n.h"
#include "apiserver/admin/layout.h"
#include "apiserver/admin/paging.h"
#include "apiserver/admin/site.h"
#include "apiserver/server/context.h"
#include "apiserver/service/operator_views.h"
#include "pkg/util/error.h"

// How the operators' pages answer: the headers every answer carries, the
// page or JSON a request asked for, and the answers they share.
namespace wxnotice::apiserver::admin {

// Serves one page (or its JSON) for a signed-in operator.
using SignedHandler = std::function<void(server::Context&, Site&, const PageContext&)>;

// The headers every answer under /admin/ carries: nothing is framed,
// cached or loaded from anywhere but here, and no script runs.
void Harden(server::Context& c);

// Answers HTML, JSON or a redirect (303), hardened.
void Html(server::Context& c, int status, const std::string& body);
void Json(server::Context& c, int status, const std::string& body);
void SeeOther(server::Context& c, const std::string& location);

// The request's language, by its Accept-Language.
Lang LangOf(const server::Context& c);

// Whether the request is for a JSON endpoint rather than a page.
bool ForScripts(const server::Context& c);

// The id at the end of /admin/messages/{id}; none when it is not a number.
std::optional<int64_t> PathId(const server::Context& c);

// A database that cannot be read: logged here, never shown.
void Unavailable(server::Context& c, const pkg::util::Error& err, bool json);

// A malformed cursor field: 400, as a malformed search field.
void BadCursor(server::Context& c, const PageContext& page, bool api);

// "HH:MM:SS" of an instant at the offset zone ("+08:00", "-05:00").
std::string ClockIn(std::chrono::system_clock::time_point at, const std::string& zone);

// The links beside a page of a list.
template <class Row>
PageLinks LinksOf(const service::ListPage<Row>& list, std::string_view path,
                  const std::vector<std::pair<std::string, std::string>>& params, std::string_view prefix = "") {
  if (list.rows.empty()) return LinksBeside(path, params, prefix, list.older, list.newer, 0, 0);
  return LinksBeside(path, params, prefix, list.older, list.newer, list.rows.front().id, list.rows.back().id);
}

}  // namespace wxnotice::apiserver::admin
