/*
 * Table tests of the URL helpers: QueryEscape percent-encodes each byte outside the unreserved
 * set, WithoutQuery cuts an address at its query or fragment, and StatusLine joins a code with its
 * reason phrase.
 */
#include "pkg/http/url.h"

#include <gtest/gtest.h>

#include "pkg/http/client.h"

namespace wxnotice::pkg::http {
namespace {

// Escapes byte by byte in upper-case hex, space as %20 rather than +; a 3-byte UTF-8 character
// becomes three escapes.
TEST(QueryEscapeTest, KeepsOnlyUnreservedCharacters) {
  struct {
    std::string in, want;
  } cases[] = {
      {"gQH47joAAAAAAAAAASxodHRw+/=", "gQH47joAAAAAAAAAASxodHRw%2B%2F%3D"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c?d#e%", "a%20b%26c%3Fd%23e%25"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

// Cuts at whichever of ? or # comes first: in "p#frag?x" that is the #.
TEST(WithoutQueryTest, DropsQueryAndFragment) {
  struct {
    std::string in, want;
  } cases[] = {
      {"https://api.weixin.qq.com/cgi-bin/token?appid=a&secret=s",
       "https://api.weixin.qq.com/cgi-bin/token"},
      {"http://h/p#frag?x", "http://h/p"},
      {"http://h/p", "http://h/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutQuery(c.in), c.want) << c.in;
}

// An empty reason gets the standard phrase; a given one is kept; an unknown code with no reason is
// the number alone.
TEST(StatusLineTest, FallsBackToTheStandardPhrase) {
  EXPECT_EQ(StatusLine(502, ""), "502 Bad Gateway");
  EXPECT_EQ(StatusLine(502, "Bad Gateway"), "502 Bad Gateway");
  EXPECT_EQ(StatusLine(200, "Fine"), "200 Fine");
  EXPECT_EQ(StatusLine(599, ""), "599");
}

}  // namespace
}  // namespace wxnotice::pkg::http
