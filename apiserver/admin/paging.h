#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiserver/admin/layout.h"
#include "apiserver/server/context.h"
#include "apiserver/service/operator_views.h"

// Keyset paging of the operators' lists: the cursor fields of a request
// (`before`, `after`, or with a prefix such as `deliveries_before`), and the
// links to the older and newer pages beside one.
namespace wxnotice::apiserver::admin {

// The cursor of the request's fields prefix + "before" / "after"; nullopt
// when one is not a positive number.
std::optional<service::Cursor> ReadCursor(const server::Context& c, std::string_view prefix = "");

struct PageLinks {
  std::string older, newer;  // paths with their query; empty: no such page
};

// The links beside a page whose rows run from newest_id to oldest_id.
// params are the list's other query fields, in order; empty ones are left
// out.
PageLinks LinksBeside(std::string_view path, const std::vector<std::pair<std::string, std::string>>& params,
                      std::string_view prefix, bool older, bool newer, int64_t newest_id, int64_t oldest_id);

// The value of a Link header (RFC 8288): rel="next" the older page,
// rel="prev" the newer one; empty when there is neither.
std::string LinkHeader(const PageLinks& links);

// The pages' navigation between them, "Newer" and "Older"; empty when
// there is neither.
std::string Pager(Lang lang, const PageLinks& links);

}  // namespace wxnotice::apiserver::admin
