/*
 * Checks that HtmlEscape replaces <, >, &, " and ' with entities, including the & of an entity
 * already present, and leaves other text, such as Chinese characters, as it is.
 */
#include "pkg/util/text.h"

#include <gtest/gtest.h>

namespace wxnotice::pkg::util {
namespace {

TEST(HtmlEscape, EveryMarkupCharacterAndNothingElse) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x" onclick='y'>&amp;</a>)"),
            "&lt;a href=&#34;x&#34; onclick=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("牛 1024: 疫苗"), "牛 1024: 疫苗");
  EXPECT_EQ(HtmlEscape(""), "");
}

}  // namespace
}  // namespace wxnotice::pkg::util
