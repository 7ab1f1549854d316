// The decoders of Bind, on requests built in memory: the JSON decoder, the
// form decoder and the choice between them.
#include "apiserver/handlers/bind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/util/json.h"
#include "pkg/util/record.h"

namespace wxnotice::apiserver::server {
namespace {

using namespace handlers;  // the request binding
using pkg::util::F;
using pkg::util::Field;

// A nested record whose form names are its declared names.
struct Page {
  std::string AppID;
  std::string PagePath;
  // Both fields leave the last two Field slots empty. The form case AppID=w&PagePath=p then fills
  // Mini from top-level keys with these declared names.
  static constexpr auto Fields() {
    return std::make_tuple(
        Field<Page, std::string>{"AppID", &Page::AppID, "appid", "", ""},
        Field<Page, std::string>{"PagePath", &Page::PagePath, "pagepath", "", ""});
  }
};

// An element of Probe::Content. Its JSON names are value and color.
struct Color {
  std::string Value;
  std::string Color;
  static constexpr auto Fields() {
    return std::make_tuple(F("Value", &Color::Value, "value"), F("Color", &Color::Color, "color"));
  }
};

// Covers each kind of field the decoders handle: integer, string, bool, time, nested record,
// string list, optional string list and record list.
struct Probe {
  int64_t ServiceID = 0;
  std::string SysName;
  bool Enabled = false;
  pkg::util::Time CreatedAt;
  Page Mini;
  std::vector<std::string> Target;
  std::optional<std::vector<std::string>> Keys;
  std::vector<Color> Content;

  // Mini and Target are built with Field and empty trailing slots. In a form, "target=a" leaves
  // Target empty while "Target=a&Target=b" fills it, so the form finds them only under their
  // declared names. Keys, built with F, answers to "keys".
  static constexpr auto Fields() {
    return std::make_tuple(
        F("ServiceID", &Probe::ServiceID, "service_id"), F("SysName", &Probe::SysName, "sys_name"),
        F("Enabled", &Probe::Enabled, "enabled"), F("CreatedAt", &Probe::CreatedAt, "created_at"),
        Field<Probe, Page>{"Mini", &Probe::Mini, "miniprogram", "", ""},
        Field<Probe, std::vector<std::string>>{"Target", &Probe::Target, "target", "", ""},
        F("Keys", &Probe::Keys, "keys"), F("Content", &Probe::Content, "content"));
  }
  pkg::util::MaybeError Validate() const { return std::nullopt; }
};

// Builds a request for /probe. Content-Type is set only when one is given, so the empty default
// leaves the header absent rather than empty.
Context MakeContext(std::string method, std::string raw_query, std::string content_type = "",
                    std::string body = "") {
  Request request;
  request.method = std::move(method);
  request.path = "/probe";
  request.raw_query = std::move(raw_query);
  if (!content_type.empty()) request.header.Set("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return Context(std::move(request));
}

// The decoded record as JSON, or the error's text prefixed by "error: ".
std::string Decoded(const Context& c) {
  // Cases match by substring, so a want string can check one member of the JSON text or only the
  // start of an error.
  Probe probe;
  if (auto err = DecodeRequest(c, probe)) return "error: " + err->Text();
  return pkg::util::MarshalToString(probe);
}

struct Case {
  std::string input;
  std::string want;  // a part of Decoded's text
};

// Member names match in any letter case, and a later duplicate wins. A null leaves the zero value,
// and unknown members are skipped however deep. Text after the first value is ignored, and a
// top-level null decodes to an untouched record. Keys stays null when absent or null but becomes
// [] when given empty.
TEST(JsonDecoder, FollowsTheMemberRules) {
  // Failures: an empty or whitespace-only body gives EOF. A type mismatch names the JSON kind and
  // the dotted field path, as in "miniprogram.appid". A number that is not whole, uses an exponent
  // or passes the int64 range is rejected, while -9223372036854775808 still fits.
  const Case cases[] = {
      {R"({"service_id":5,"sys_name":"x"})", R"({"service_id":5,"sys_name":"x","enabled":false)"},
      {R"({"SERVICE_ID":6,"Sys_Name":"y"})", R"("service_id":6,"sys_name":"y")"},
      {R"({"service_id":1,"SERVICE_ID":2})", R"("service_id":2)"},  // a later member wins
      {R"({"service_id":null,"target":null})", R"("service_id":0,)"},
      {R"({"unknown":{"deep":[1]},"service_id":3})", R"("service_id":3)"},
      {R"({"sys_name":"x"} anything after the value)", R"("sys_name":"x")"},
      {"null", R"("service_id":0,"sys_name":"")"},
      {R"({"service_id":-9223372036854775808})", R"("service_id":-9223372036854775808)"},
      {R"({"enabled":true})", R"("enabled":true)"},
      {R"({"created_at":"2024-05-01T08:00:00.5Z"})", R"("created_at":"2024-05-01T08:00:00.5)"},
      {R"({"target":["a","b"]})", R"("target":["a","b"])"},
      {R"({"target":[]})", R"("target":[])"},
      {R"({})", R"("keys":null)"},
      {R"({"keys":null})", R"("keys":null)"},
      {R"({"keys":[]})", R"("keys":[])"},
      {R"({"keys":["k1"]})", R"("keys":["k1"])"},
      {R"({"miniprogram":{"AppID":"w","pagepath":"p"}})",
       R"("miniprogram":{"appid":"w","pagepath":"p"})"},
      {R"({"content":[{"value":"v","Color":"c"},{"value":"v2"}]})",
       R"("content":[{"value":"v","color":"c"},{"value":"v2","color":""}])"},
      {"", "error: EOF"},
      {" \r\n\t", "error: EOF"},
      {"not json", "error: "},
      {R"({"service_id":5)", "error: "},
      {"[1]", "error: json: cannot unmarshal array into a record"},
      {R"({"service_id":"5"})", R"(error: json: cannot unmarshal string into field "service_id")"},
      {R"({"service_id":1.5})", "error: json: cannot unmarshal number 1.5 into field"},
      {R"({"service_id":1e2})", "error: json: cannot unmarshal number"},
      {R"({"service_id":9223372036854775808})", "error: json: cannot unmarshal number"},
      {R"({"sys_name":5})", R"(error: json: cannot unmarshal number 5 into field "sys_name")"},
      {R"({"enabled":1})", "error: json: cannot unmarshal number 1 into field \"enabled\""},
      {R"({"target":{"a":1}})", R"(error: json: cannot unmarshal object into field "target")"},
      {R"({"target":"a"})", R"(error: json: cannot unmarshal string into field "target")"},
      {R"({"target":[1]})", "error: json: cannot unmarshal number 1"},
      {R"({"miniprogram":[]})", R"(error: json: cannot unmarshal array into field "miniprogram")"},
      {R"({"miniprogram":{"appid":1}})", R"(into field "miniprogram.appid")"},
      {R"({"created_at":"yesterday"})", "error: parsing time"},
      {R"({"created_at":5})", "error: json: cannot unmarshal number 5"},
  };
  // Every body is sent as a POST with a JSON content type, which selects the JSON decoder. The
  // second call to Decoded only prints the result when a case fails.
  for (const auto& c : cases) {
    auto context = MakeContext("POST", "", "application/json", c.input);
    EXPECT_NE(Decoded(context).find(c.want), std::string::npos)
        << "body: " << c.input << "\ngot:  " << Decoded(context);
  }
}

// Plus signs and percent escapes decode, an empty value gives the zero value, and a repeated
// scalar key takes its first value. "1" is true, and an empty time is the zero time. List fields
// gather every value, while an optional list stays null when its key is absent and holds [""] for
// an empty value.
TEST(FormDecoder, FollowsTheValueRules) {
  // A nested record can come as one JSON value under its declared name or as its own fields at the
  // top level. A record list takes one JSON object per value. Errors carry strconv-style texts,
  // bad escapes anywhere in the query fail, and semicolons are rejected as separators.
  const Case cases[] = {
      {"service_id=5&sys_name=a+b%21", R"({"service_id":5,"sys_name":"a b!")"},
      {"service_id=", R"("service_id":0)"},
      {"service_id=-7&sys_name=", R"("service_id":-7,"sys_name":"")"},
      {"service_id=%2B7", R"("service_id":7)"},
      {"service_id=1&service_id=2", R"("service_id":1)"},  // one value: the first
      {"sys_name=%E4%B8%AD", "\"sys_name\":\"中\""},
      {"sys_name=100%25+%25d", R"("sys_name":"100% %d")"},
      {"enabled=true", R"("enabled":true)"},
      {"enabled=1", R"("enabled":true)"},
      {"enabled=", R"("enabled":false)"},
      {"created_at=", R"("created_at":"0001-01-01T00:00:00Z")"},
      {"Target=a&Target=b", R"("target":["a","b"])"},
      {"target=a", R"("target":[])"},  // a field without a form name takes its declared name
      {"keys=k1&keys=k2", R"("keys":["k1","k2"])"},
      {"keys=", R"("keys":[""])"},
      {"other=1", R"("keys":null)"},
      {"Mini=%7B%22appid%22%3A%22w%22%2C%22PagePath%22%3A%22p%22%7D",
       R"("miniprogram":{"appid":"w","pagepath":"p"})"},
      {"AppID=w&PagePath=p", R"("miniprogram":{"appid":"w","pagepath":"p"})"},
      {"content=%7B%22value%22%3A%22v%22%7D&content=%7B%22color%22%3A%22c%22%7D",
       R"("content":[{"value":"v","color":""},{"value":"","color":"c"}])"},
      {"service_id=abc", R"(error: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"service_id=1.5", R"(error: strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"service_id=+-1", "error: strconv.ParseInt"},
      {"service_id=%20", R"(error: strconv.ParseInt: parsing " ": invalid syntax)"},
      {"service_id=99999999999999999999", "value out of range"},
      {"enabled=yes", R"(error: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"created_at=yesterday", "error: parsing time"},
      {"Mini=notjson", "error: "},
      {"Mini=", "error: "},
      {"content=%5B%5D", R"(error: json: cannot unmarshal array into field "content")"},
      {"sys_name=%zz", R"(error: invalid URL escape "%zz")"},
      {"sys_name=x&bad=%4", R"(error: invalid URL escape "%4")"},
      {"sys_name=x;y", "error: invalid semicolon separator in query"},
  };
  // A GET with no content type, so only the query string is decoded.
  for (const auto& c : cases) {
    auto context = MakeContext("GET", c.input);
    EXPECT_NE(Decoded(context).find(c.want), std::string::npos)
        << "query: " << c.input << "\ngot:   " << Decoded(context);
  }
}

// The offset's plus is sent as %2B, because a raw plus decodes to a space. 08:00 at +08:00 is
// 00:00 UTC, which the comparison checks.
TEST(FormDecoder, ReadsTimesAsRfc3339) {
  Probe probe;
  auto context = MakeContext("GET", "created_at=2024-05-01T08:00:00%2B08:00");
  ASSERT_FALSE(DecodeRequest(context, probe));
  auto want = pkg::util::ParseRFC3339("2024-05-01T00:00:00Z", cctz::utc_time_zone());
  EXPECT_EQ(probe.CreatedAt, *want);
}

TEST(FormDecoder, TakesUrlEncodedBodyThenQueryThenMultipart) {
  // A preamble comes before the first boundary. There is a file part also named Target, and the
  // service_id part uses a lowercase header name.
  const std::string multipart =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"sys_name\"\r\n\r\n"
      "from multipart\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"Target\"\r\n\r\n"
      "m1\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"Target\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "file content\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"service_id\"\r\n\r\n"
      "12\r\n"
      "--XyZ--\r\n";
  // POST and PUT url-encoded bodies come before the query, so body values win for scalars and lead
  // lists, as in ["b","q"]. Other types and DELETE use only the query. Multipart values follow the
  // query, as in ["q","m1"], and the file part adds nothing. A quoted boundary works, while a
  // missing boundary or truncated body fails.
  struct {
    std::string method;
    std::string query;
    std::string content_type;
    std::string body;
    std::string want;
  } cases[] = {
      {"POST", "sys_name=query", "application/x-www-form-urlencoded", "sys_name=body&service_id=3",
       R"({"service_id":3,"sys_name":"body")"},
      {"PUT", "Target=q", "application/x-www-form-urlencoded; charset=utf-8", "Target=b",
       R"("target":["b","q"])"},
      {"POST", "sys_name=query", "text/plain", "sys_name=body", R"("sys_name":"query")"},
      {"POST", "sys_name=query", "", "sys_name=body", R"("sys_name":"query")"},
      {"DELETE", "sys_name=query", "application/x-www-form-urlencoded", "sys_name=body",
       R"("sys_name":"query")"},
      {"POST", "", "application/x-www-form-urlencoded", "service_id=%zz",
       "error: invalid URL escape"},
      {"POST", "Target=q", "multipart/form-data; boundary=XyZ", multipart,
       R"({"service_id":12,"sys_name":"from multipart")"},
      {"POST", "Target=q", "multipart/form-data; boundary=\"XyZ\"", multipart,
       R"("target":["q","m1"])"},
      {"POST", "", "multipart/form-data", multipart, "error: no multipart boundary"},
      {"POST", "", "multipart/form-data; boundary=XyZ", "--XyZ\r\nbroken", "error: multipart"},
      // The type in any letter case, its boundary as written.
      {"POST", "", "Multipart/Form-Data; boundary=XyZ", multipart, R"("service_id":12)"},
      {"GET", "service_id=4", "application/json", "{\"service_id\":5}", R"("service_id":4)"},
  };
  for (const auto& c : cases) {
    auto context = MakeContext(c.method, c.query, c.content_type, c.body);
    EXPECT_NE(Decoded(context).find(c.want), std::string::npos)
        << c.method << " " << c.content_type << "\ngot: " << Decoded(context);
  }
}

// GET always gets the form decoder. Otherwise, application/json in any case, followed by nothing,
// ';' or a space, picks JSON. An empty, multipart or url-encoded type means form. A leading space
// or a longer name such as json-patch+json also falls to form, and other types are unsupported.
TEST(ChooseDecoder, GoesByMethodAndContentTypeInAnyCase) {
  struct {
    std::string method;
    std::string content_type;
    BodyDecoder want;
  } cases[] = {
      {"GET", "application/json", BodyDecoder::kForm},
      {"GET", "application/xml", BodyDecoder::kForm},
      {"POST", "application/json", BodyDecoder::kJson},
      {"POST", "application/json; charset=utf-8", BodyDecoder::kJson},
      {"PUT", "application/json charset", BodyDecoder::kJson},
      {"POST", "Application/JSON", BodyDecoder::kJson},
      {"PATCH", "APPLICATION/json; charset=UTF-8", BodyDecoder::kJson},
      {"POST", " application/json", BodyDecoder::kForm},
      {"POST", "application/json-patch+json", BodyDecoder::kForm},
      {"POST", "", BodyDecoder::kForm},
      {"POST", "multipart/form-data; boundary=x", BodyDecoder::kForm},
      {"POST", "application/x-www-form-urlencoded", BodyDecoder::kForm},
      {"POST", "application/xml", BodyDecoder::kUnsupported},
      {"POST", "text/xml; charset=utf-8", BodyDecoder::kUnsupported},
      {"POST", "application/x-yaml", BodyDecoder::kUnsupported},
      {"POST", "application/msgpack", BodyDecoder::kUnsupported},
      {"POST", "application/x-msgpack", BodyDecoder::kUnsupported},
      {"POST", "application/x-protobuf", BodyDecoder::kUnsupported},
      {"POST", "Text/XML", BodyDecoder::kUnsupported},
  };
  // The request has no body or query, so only the method and the header decide.
  for (const auto& c : cases) {
    auto context = MakeContext(c.method, "", c.content_type);
    EXPECT_EQ(ChooseDecoder(context), c.want) << c.method << " " << c.content_type;
  }
}

}  // namespace
}  // namespace wxnotice::apiserver::server
