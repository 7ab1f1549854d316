// The text rules of the frame: header names, paths, queries, media types,
// content sniffing and the response writer.
#include <gtest/gtest.h>

#include <string>

#include "apiserver/server/engine.h"
#include "apiserver/server/form.h"
#include "apiserver/server/header.h"
#include "apiserver/server/response_writer.h"
#include "apiserver/server/sniff.h"

namespace wxnotice::apiserver::server {
namespace {

using namespace std::string_literals;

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

TEST(CleanPath, MatchesPathClean) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "."},       {"/", "/"},          {"/api//", "/api"}, {"api/../x", "x"},
      {"/../a", "/a"}, {"/a/./b/", "/a/b"}, {"../a", "../a"},   {"/api//wx", "/api/wx"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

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

TEST(PathUnescape, KeepsPlusAndRejectsBadEscapes) {
  EXPECT_EQ(*PathUnescape("/a+b/%7Ec"), "/a+b/~c");
  EXPECT_FALSE(PathUnescape("/a%"));
  EXPECT_FALSE(PathUnescape("/a%g0"));
}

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

TEST(DetectContentType, FollowsTheSniffingTable) {
  struct {
    std::string data, want;
  } cases[] = {
      {"hello", "text/plain; charset=utf-8"},
      {R"({"success":true})", "text/plain; charset=utf-8"},
      {"<xml><ToUserName>a</ToUserName></xml>", "text/plain; charset=utf-8"},
      {"  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"\n <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<b>bold</b>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // a tag must end with a blank or ">"
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"RIFF\x01\x02\x03\x04WAVEfmt ", "audio/wave"},
      {"FORM\x01\x02\x03\x04"
       "AIFF",
       "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04rest", "application/zip"},
      {"wOFF", "font/woff"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {"text\x01with control", "application/octet-stream"},
      {"\x00\x00\x00\x00"s, "application/octet-stream"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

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
  EXPECT_EQ(answer.header.Get("Content-Type"), "text/html; charset=utf-8");  // sniffed
  EXPECT_EQ(answer.header.Get("X-Before"), "1");
  EXPECT_FALSE(answer.header.Has("X-After"));
}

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
      {101, "ignored", 101, "", false}, {200, "plain", 200, "plain", true},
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
