// The text rules of the frame: header names, paths, queries, media types
// and the response writer.
#include <gtest/gtest.h>

#include <string>

#include "apiserver/server/engine.h"
#include "apiserver/server/form.h"
#include "apiserver/server/header.h"
#include "apiserver/server/response_writer.h"

namespace wxnotice::apiserver::server {
namespace {

using namespace std::string_literals;

// Each case lowers the name and upper-cases its first letter and each letter after a hyphen, so
// "ACCESS-CONTROL-MAX-AGE" becomes "Access-Control-Max-Age". An underscore does not start a new
// word, as "X_requested_with" shows. A name containing a space comes back unchanged, and so does
// the empty name.
TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  struct {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"ACCESS-CONTROL-MAX-AGE", "Access-Control-Max-Age"},
      {"x_requested_with", "X_requested_with"},
      {"etag", "Etag"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Add keeps both values under one name whatever their case, and Get returns the first one, "a".
// Set then replaces every value with "c". After Del, Has is false and Get answers an empty string
// rather than failing.
TEST(HeaderMap, FindsNamesInAnyCaseAndKeepsValuesInOrder) {
  HeaderMap header;
  header.Add("x-token", "a");
  header.Add("X-TOKEN", "b");
  EXPECT_EQ(header.Get("X-Token"), "a");
  header.Set("x-token", "c");
  EXPECT_EQ(header.Get("x-token"), "c");
  header.Del("X-token");
  EXPECT_FALSE(header.Has("X-Token"));
  EXPECT_EQ(header.Get("X-Token"), "");
}

// An empty path cleans to ".", and a ".." at the root is dropped ("/../a" gives "/a"). A leading
// ".." in a relative path has nothing to remove and stays ("../a").
TEST(CleanPath, MatchesPathClean) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "."},       {"/", "/"},          {"/api//", "/api"}, {"api/../x", "x"},
      {"/../a", "/a"}, {"/a/./b/", "/a/b"}, {"../a", "../a"},   {"/api//wx", "/api/wx"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Pairs with a bad escape ("d" with "%zz" and "f" with the cut-off "%2") are left out while the
// rest still parse. Repeated keys collect their values in order, "+" decodes to a space, and a
// bare "c" gets one empty value. "=e" is stored under the empty key, and err names only the first
// bad escape.
TEST(ParseQuery, KeepsGoodPairsAndReportsTheFirstBadOne) {
  auto parsed = ParseQuery("a=1&b=x+y&a=2&&c&d=%41%zz&=e&f=%2");
  EXPECT_EQ(parsed.values["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(parsed.values["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(parsed.values["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(parsed.values[""], (std::vector<std::string>{"e"}));
  EXPECT_EQ(parsed.values.count("d"), 0u);
  EXPECT_EQ(parsed.values.count("f"), 0u);
  ASSERT_TRUE(parsed.err);
  EXPECT_EQ(parsed.err->Text(), R"(invalid URL escape "%zz")");
  EXPECT_FALSE(ParseQuery("").err);
}

// In a path "+" stays literal, unlike in a query, so "/a+b/%7Ec" gives "/a+b/~c". A lone "%" or a
// non-hex digit after it makes the result empty.
TEST(PathUnescape, KeepsPlusAndRejectsBadEscapes) {
  EXPECT_EQ(*PathUnescape("/a+b/%7Ec"), "/a+b/~c");
  EXPECT_FALSE(PathUnescape("/a%"));
  EXPECT_FALSE(PathUnescape("/a%g0"));
}

// Both the type and the parameter names are lower-cased, and a quoted value loses its quotes and
// backslash escapes. Parsing fails for a parameter without "=", for a missing type, and for an
// unterminated quote.
TEST(ParseMediaType, LowersTypeAndReadsParameters) {
  auto media = ParseMediaType(R"(Multipart/Form-Data; Boundary="a b\"c"; charset=utf-8)");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->type, "multipart/form-data");
  EXPECT_EQ(media->params["boundary"], "a b\"c");
  EXPECT_EQ(media->params["charset"], "utf-8");
  EXPECT_FALSE(ParseMediaType("text/plain; charset"));
  EXPECT_FALSE(ParseMediaType("; a=b"));
  EXPECT_FALSE(ParseMediaType("text/plain; a=\"open"));
}

// Before the first byte a later WriteHeader replaces an earlier one, so 202 wins over 201. From
// the first Write on, the status and header are fixed, so the later 500, Content-Type and X-After
// never reach the answer.
TEST(ResponseWriter, FixesStatusAndHeadersAtTheFirstByte) {
  ResponseWriter w;
  w.WriteHeader(201);
  w.WriteHeader(202);
  w.Header().Set("X-Before", "1");
  w.Write("<html>");
  w.WriteHeader(500);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-After", "1");
  w.Write(" more");
  auto answer = w.Finish();
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.body, "<html> more");
  EXPECT_FALSE(answer.header.Has("Content-Type")) << "set after the header went";
  EXPECT_EQ(answer.header.Get("X-Before"), "1");
  EXPECT_FALSE(answer.header.Has("X-After"));
}

// A status of 0 stands for WriteHeader never being called, which answers 200. The 1xx, 204 and 304
// statuses drop any body. No case gets a guessed Content-Type, and a status below 100 throws.
TEST(ResponseWriter, AnswersNothingWrittenAndBodilessStatuses) {
  struct {
    int status;
    std::string body;
    int want_status;
    std::string want_body;
    bool want_type;
  } cases[] = {
      {0, "", 200, "", false},          {404, "", 404, "", false},
      {204, "ignored", 204, "", false}, {304, "ignored", 304, "", false},
      {101, "ignored", 101, "", false}, {200, "plain", 200, "plain", false},  // no type guessed
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    if (c.status) w.WriteHeader(c.status);
    if (!c.body.empty()) w.Write(c.body);
    auto answer = w.Finish();
    EXPECT_EQ(answer.status, c.want_status);
    EXPECT_EQ(answer.body, c.want_body);
    EXPECT_EQ(answer.header.Has("Content-Type"), c.want_type) << c.status;
  }
  ResponseWriter w;
  EXPECT_THROW(w.WriteHeader(99), std::invalid_argument);
}

}  // namespace
}  // namespace wxnotice::apiserver::server
