#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apiserver/admin/i18n.h"

// The frame every operators' page shares, and the pieces pages are made of.
namespace wxnotice::apiserver::admin {

// What a page needs to know about its request.
struct PageContext {
  Lang lang = Lang::kZh;
  std::string csrf;  // of the session; empty on the sign-in page
};

// A whole document: head, navigation (nav marks the current entry, a key
// such as "nav.types"), a sign-out form when signed in, then body, which
// is HTML already.
std::string Page(const PageContext& page, std::string_view title, std::string_view nav, std::string_view body);

// A table in a region that scrolls sideways on a narrow screen. caption and
// headers are plain text; cells are HTML. A caption that repeats the
// heading above the table is read out but not shown.
std::string Table(std::string_view caption, const std::vector<std::string>& headers,
                  const std::vector<std::vector<std::string>>& rows, bool caption_shown = true);

// A time of the database with its zone named: "2026-03-02 09:41:12
// UTC+08:00" (zone "+08:00"), escaped; empty for an empty time.
std::string At(const std::string& time, const std::string& zone);

// A cell of a number, aligned right.
std::string Num(int64_t n);

// A paragraph of plain text, with class "notice" or "notice error".
std::string Notice(std::string_view text, bool error = false);

// The hidden form field of the CSRF token.
std::string CsrfField(const PageContext& page);

// The stylesheet at /admin/style.css.
std::string_view Stylesheet();

}  // namespace wxnotice::apiserver::admin
