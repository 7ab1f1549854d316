/*
 * Checks the JSON writer and reader: string escaping, number text, records written through their
 * Fields tuples, decoded documents, and the depth limit on reading. NestedText builds documents of
 * any depth, so the same shapes test both writing without recursion and refusing deep input.
 */
#include "pkg/util/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace wxnotice::pkg::util {
namespace {

TEST(JsonString, EscapesByTheServiceRule) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"中文", "\"中文\""},
      {"\x7f", "\"\x7f\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},          // cut-off sequence, byte by byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong slash
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonNumber, ShortestFormWithExponentOutsidePlainRange) {
  struct {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},          {-0.0, "-0"},       {1, "1"},         {-12.5, "-12.5"},
      {0.1, "0.1"},      {1e-6, "0.000001"}, {1e-7, "1e-7"},   {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},  {123456789e15, "1.23456789e+23"},
      {1e100, "1e+100"}, {9007199254740993.0, "9007199254740992"}, {0.3, "0.3"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

struct Inner {
  std::string Value;
  std::string Color;
  static constexpr auto Fields() {
    return std::make_tuple(F("Value", &Inner::Value, "value"), F("Color", &Inner::Color, "color"));
  }
};

// Hidden has an empty json key and is left out of the output; Target is optional so that null and
// an empty array can be told apart.
struct Outer {
  int64_t ID = 0;
  std::optional<std::vector<std::string>> Target;
  Inner Tag;
  std::map<std::string, Inner> Data;
  std::string Hidden;
  static constexpr auto Fields() {
    return std::make_tuple(F("ID", &Outer::ID, "id"), F("Target", &Outer::Target, "target"),
                           F("Tag", &Outer::Tag, "tag"), F("Data", &Outer::Data, "data"),
                           Field<Outer, std::string>{"Hidden", &Outer::Hidden, "", "", ""});
  }
};

// Members come out in Fields order, not by name, while map keys are sorted: first comes before
// remark though remark was inserted first. An empty optional writes null and an engaged empty
// vector writes [].
TEST(MarshalToString, RecordsInFieldOrderMapsSorted) {
  Outer v;
  v.ID = 7;
  v.Tag = {"<x>", "red"};
  v.Data["remark"] = {"b", ""};
  v.Data["first"] = {"a", "#fff"};
  v.Hidden = "never";
  EXPECT_EQ(MarshalToString(v),
            R"({"id":7,"target":null,"tag":{"value":"\u003cx\u003e","color":"red"},)"
            R"("data":{"first":{"value":"a","color":"#fff"},"remark":{"value":"b","color":""}}})");
  v.Target.emplace();
  EXPECT_NE(MarshalToString(v).find(R"("target":[])"), std::string::npos);
}

// Object keys are sorted at every level, and numbers pass through doubles: the integer
// 12345678901234567890 comes back as 12345678901234567000.
TEST(MarshalToString, DecodedDocumentsSortedWithDoubles) {
  auto doc = nlohmann::json::parse(
      R"({"z":1,"a":{"y":[1,2.5,"s",null,true],"b":12345678901234567890},"m":"\u003c"})");
  EXPECT_EQ(MarshalToString(doc),
            R"({"a":{"b":12345678901234567000,"y":[1,2.5,"s",null,true]},"m":"\u003c","z":1})");
}

// NaN has no JSON form and gives an empty string, unlike a default AnyJson, which is written as
// null.
TEST(MarshalToString, UnencodableValueGivesEmptyText) {
  EXPECT_EQ(MarshalToString(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(MarshalToString(AnyJson()), "null");
  EXPECT_EQ(MarshalToString(AnyJson(std::string("Options Request!"))), R"("Options Request!")");
}

// Arrays and objects nested `levels` deep, each with a member after the
// nested one: [1,{"a":[1,{"a":..."end"...,"b":null}],"b":null}].
std::string NestedText(int levels) {
  // Levels alternate: even ones open an array with a 1 before the nested value, odd ones an object
  // under key a. The closing loop runs in reverse to add b:null to each object. With levels 2 the
  // result is [1,{"a":"end","b":null}].
  std::string text;
  for (int i = 0; i < levels; ++i) text += i % 2 == 0 ? "[1," : "{\"a\":";
  text += "\"end\"";
  for (int i = levels - 1; i >= 0; --i) text += i % 2 == 0 ? "]" : ",\"b\":null}";
  return text;
}

TEST(JsonDocument, WritesAnyDepthWithoutRecursion) {
  // Far deeper than a thread's stack could follow a frame per level,
  // under the sanitizers' larger frames too.
  for (int levels : {0, 1, 2, 3, 20'000, 100'001}) {
    SCOPED_TRACE(levels);
    std::string text = NestedText(levels);
    // The largest limit, so that only writing is tested here.
    auto doc = ParseJsonDocument(text, std::numeric_limits<int>::max());
    std::string out;
    AppendJsonDocument(out, doc);
    EXPECT_EQ(out, text);
  }
  std::string out;
  AppendJsonDocument(out, nlohmann::json::parse(R"([[],{},[{}],{"a":[]},"x"])"));
  EXPECT_EQ(out, R"([[],{},[{}],{"a":[]},"x"])");
}

TEST(JsonDocument, ReadingRefusesDocumentsDeeperThanTheLimit) {
  // The limit itself is accepted, and arrays and objects count alike.
  EXPECT_NO_THROW(ParseJsonDocument(NestedText(kMaxJsonDepth)));
  EXPECT_NO_THROW(ParseJsonDocument(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  for (int levels : {kMaxJsonDepth + 1, 20'000, 1'000'000}) {
    SCOPED_TRACE(levels);
    EXPECT_THROW(ParseJsonDocument(NestedText(levels)), JsonTooDeep);
    // An unterminated document still fails on depth, not on syntax, so the depth check runs while
    // reading.
    EXPECT_THROW(ParseJsonDocument(std::string(levels, '[')), JsonTooDeep);  // unterminated too
  }
  // A shallow broken document fails with the library's parse error instead.
  EXPECT_THROW(ParseJsonDocument(R"({"a":)"), nlohmann::json::parse_error);
  // With a limit of 2, {"a":[1]} is two deep and is read; one more array goes over.
  EXPECT_EQ(ParseJsonDocument(R"({"a":[1]})", 2), nlohmann::json::parse(R"({"a":[1]})"));
  EXPECT_THROW(ParseJsonDocument(R"({"a":[[1]]})", 2), JsonTooDeep);
}

}  // namespace
}  // namespace wxnotice::pkg::util
