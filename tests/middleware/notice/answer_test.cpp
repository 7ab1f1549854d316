/*
 * Checks how a platform answer is judged and how a token answer is decoded. JudgeAnswer takes an
 * HTTP response and returns a Judged holding the kept body as answer, an optional error and a
 * Verdict. The table shows the mapping. A status other than 200 drops the body and names the
 * status. Errcodes 40001 and 42001 mean the token was refused, and -1 means busy. Any other
 * non-zero code makes the whole body the error. A body that is not an object with an integer
 * errcode and a text errmsg is a decode error. DecodeTokenAnswer returns either access_token and
 * expires_in or an error built from the body.
 */
#include "middleware/notice/answer.h"

#include <gtest/gtest.h>

namespace wxnotice::middleware::notice {
namespace {

// Sets only the status and body, leaving read_error and the other fields default-constructed, so
// each table row differs from the others only in these two values.
pkg::http::Response Answer(long status, std::string body) {
  pkg::http::Response response;
  response.status_code = status;
  response.body = std::move(body);
  return response;
}

TEST(JudgeAnswerTest, MapsStatusAndErrcode) {
  // A missing or null errcode counts as accepted, as the ticket and null rows show. The
  // 18446744073709551615 row is refused just as 0.5 and "0" are.
  struct {
    pkg::http::Response response;
    std::string answer;
    std::string err;  // "" for none
    Verdict verdict;
  } cases[] = {
      {Answer(200, R"({"errcode":0,"errmsg":"ok","msgid":1})"),
       R"({"errcode":0,"errmsg":"ok","msgid":1})", "", Verdict::kAccepted},
      {Answer(200, R"({"ticket":"t+/=","expire_seconds":259200})"),
       R"({"ticket":"t+/=","expire_seconds":259200})", "", Verdict::kAccepted},
      {Answer(200, R"({"errcode":null})"), R"({"errcode":null})", "", Verdict::kAccepted},
      {Answer(200, R"({"errcode":40001,"errmsg":"invalid credential"})"),
       R"({"errcode":40001,"errmsg":"invalid credential"})", "access token expire",
       Verdict::kTokenRejected},
      {Answer(200, R"({"errcode":42001,"errmsg":"access_token expired"})"),
       R"({"errcode":42001,"errmsg":"access_token expired"})", "access token expire",
       Verdict::kTokenRejected},
      {Answer(200, R"({"errcode":-1,"errmsg":"system error"})"),
       R"({"errcode":-1,"errmsg":"system error"})", "system busy", Verdict::kBusy},
      {Answer(200, R"({"errcode":43004,"errmsg":"require subscribe"})"),
       R"({"errcode":43004,"errmsg":"require subscribe"})",
       R"({"errcode":43004,"errmsg":"require subscribe"})", Verdict::kFailed},
      {Answer(502, "<html>bad gateway</html>"), "", "Status 502 Bad Gateway", Verdict::kFailed},
      {Answer(404, ""), "", "Status 404 Not Found", Verdict::kFailed},
      {Answer(200, "<html>"), "<html>", "decode answer: invalid JSON at byte 1", Verdict::kFailed},
      {Answer(200, "[0]"), "[0]", "decode answer: not a JSON object", Verdict::kFailed},
      {Answer(200, "null"), "null", "decode answer: not a JSON object", Verdict::kFailed},
      {Answer(200, R"({"errcode":"0"})"), R"({"errcode":"0"})",
       "decode answer: errcode is not an integer", Verdict::kFailed},
      {Answer(200, R"({"errcode":0.5})"), R"({"errcode":0.5})",
       "decode answer: errcode is not an integer", Verdict::kFailed},
      {Answer(200, R"({"errcode":18446744073709551615})"), R"({"errcode":18446744073709551615})",
       "decode answer: errcode is not an integer", Verdict::kFailed},
      {Answer(200, R"({"errcode":0,"errmsg":7})"), R"({"errcode":0,"errmsg":7})",
       "decode answer: errmsg is not a text", Verdict::kFailed},
  };
  for (const auto& c : cases) {
    Judged judged = JudgeAnswer(c.response);
    // The body goes into every failure message, so a failing row can be found. The error is
    // compared as text, with "" standing for no error.
    SCOPED_TRACE(c.response.body);
    EXPECT_EQ(judged.answer, c.answer);
    EXPECT_EQ(judged.err ? judged.err->Text() : "", c.err);
    EXPECT_EQ(judged.verdict, c.verdict);
  }
}

// A read error takes precedence over the body. The partial body, which is not valid JSON, is still
// kept as answer, and the error is the transport's own text rather than a decode error.
TEST(JudgeAnswerTest, BrokenBodyGivesWhatCameAndTheReadError) {
  auto response = Answer(200, R"({"errcode":0,"err)");
  response.read_error = pkg::util::Error("transfer closed");
  Judged judged = JudgeAnswer(response);
  EXPECT_EQ(judged.answer, R"({"errcode":0,"err)");
  ASSERT_TRUE(judged.err);
  EXPECT_EQ(judged.err->Text(), "transfer closed");
}

// expires_in is 0 when it is absent. An empty access_token makes the whole body the error, just as
// an errcode does. A body that does not decode gives "Unmarshal error" followed by the body, and
// the last row shows the token's text replaced by ***.
TEST(DecodeTokenAnswerTest, TokenOrTheAnswerAsError) {
  struct {
    std::string body;
    std::string token;
    int64_t expires_in;
    std::string err;
  } cases[] = {
      {R"({"access_token":"AT_1-x","expires_in":7200})", "AT_1-x", 7200, ""},
      {R"({"access_token":"AT"})", "AT", 0, ""},
      {R"({"errcode":40125,"errmsg":"invalid appsecret"})", "", 0,
       R"({"errcode":40125,"errmsg":"invalid appsecret"})"},
      {R"({"access_token":"","expires_in":7200})", "", 0,
       R"({"access_token":"","expires_in":7200})"},
      {"oops", "", 0, "Unmarshal error oops"},
      {R"({"access_token":5})", "", 0, R"(Unmarshal error {"access_token":5})"},
      {R"({"access_token":"AT","expires_in":"7200"})", "", 0,
       R"(Unmarshal error {"access_token":"***","expires_in":"7200"})"},
  };
  for (const auto& c : cases) {
    auto answer = DecodeTokenAnswer(c.body);
    SCOPED_TRACE(c.body);
    // An empty err marks an expected success; Err() is streamed only to explain a failed
    // assertion.
    if (c.err.empty()) {
      ASSERT_TRUE(answer.Ok()) << answer.Err().Text();
      EXPECT_EQ(answer->access_token, c.token);
      EXPECT_EQ(answer->expires_in, c.expires_in);
    } else {
      ASSERT_FALSE(answer.Ok());
      EXPECT_EQ(answer.Err().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace wxnotice::middleware::notice
