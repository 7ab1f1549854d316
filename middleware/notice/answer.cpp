/*
 * Turns the platform's HTTP answers into verdicts and token values. Both public functions parse
 * the body with ParseObject, which requires a JSON object. Both read members through ReadInteger
 * and ReadText, which treat absent or null members as not given and fail only on a wrong type.
 * JudgeAnswer then picks a Verdict from errcode. DecodeTokenAnswer requires a non-empty access
 * token and keeps that token out of its error text.
 */
#include "middleware/notice/answer.h"

#include <nlohmann/json.hpp>

namespace wxnotice::middleware::notice {
namespace {

using pkg::util::Error;
using pkg::util::MaybeError;

// Reads the member `name` as an integer into out; null or absent leaves
// out alone, as the platform's answers omit what does not apply.
MaybeError ReadInteger(const nlohmann::json& doc, const char* name, int64_t& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  // An unsigned value above INT64_MAX is refused instead of wrapping negative, and a float such as
  // 1.0 does not count as an integer.
  bool fits =
      it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX);
  if (!fits) return Error(std::string("decode answer: ") + name + " is not an integer");
  out = it->get<int64_t>();
  return std::nullopt;
}

MaybeError ReadText(const nlohmann::json& doc, const char* name, std::string& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Error(std::string("decode answer: ") + name + " is not a text");
  out = it->get<std::string>();
  return std::nullopt;
}

pkg::util::Result<nlohmann::json> ParseObject(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the byte offset is reported; the body is not quoted.
    return Error("decode answer: invalid JSON at byte " + std::to_string(e.byte));
  }
  if (!doc.is_object()) return Error("decode answer: not a JSON object");
  return doc;
}

}  // namespace

Judged JudgeAnswer(const pkg::http::Response& response) {
  if (response.status_code != 200) {
    // The answer text is left empty and the status is kept; a read error below takes Judged's
    // defaults: kFailed, status 200, not decoded.
    return {"", Error("Status " + response.Status()), Verdict::kFailed, response.status_code};
  }
  if (response.read_error) return {response.body, response.read_error};

  auto doc = ParseObject(response.body);
  if (!doc) return {response.body, doc.Err()};
  // errcode starts at 0, so an answer without errcode is accepted; errmsg is read so that an
  // errmsg which is not a text fails the decode.
  int64_t errcode = 0;
  std::string errmsg;
  if (auto err = ReadInteger(*doc, "errcode", errcode)) return {response.body, err};
  if (auto err = ReadText(*doc, "errmsg", errmsg)) return {response.body, err};

  auto judged = [&](MaybeError err, Verdict verdict) {
    // Only answers that reach the errcode switch are marked decoded, with their errcode recorded.
    return Judged{response.body, std::move(err), verdict, 200, true, errcode};
  };
  switch (errcode) {
    case 0:
      return judged(std::nullopt, Verdict::kAccepted);
    case 40001:
    case 42001:
      return judged(Error(kTokenExpired), Verdict::kTokenRejected);
    case -1:
      return judged(Error(kSystemBusy), Verdict::kBusy);
    default:
      return judged(Error(response.body), Verdict::kFailed);
  }
}

pkg::util::Result<TokenAnswer> DecodeTokenAnswer(const std::string& body) {
  TokenAnswer answer;
  auto doc = ParseObject(body);
  bool decoded = doc.Ok();
  if (decoded) {
    int64_t errcode = 0;
    std::string errmsg;
    // The readers are chained with &&, so decoding stops at the first member of the wrong type;
    // errcode and errmsg are only type-checked here.
    decoded = !ReadText(*doc, "access_token", answer.access_token) &&
              !ReadInteger(*doc, "expires_in", answer.expires_in) &&
              !ReadInteger(*doc, "errcode", errcode) && !ReadText(*doc, "errmsg", errmsg);
  }
  if (!decoded) {
    // The answer is quoted whole, except a token it may hold despite its flaws.
    std::string text = body;
    // For example, the body {"access_token":"abc","expires_in":"x"} fails on expires_in and is
    // quoted as {"access_token":"***","expires_in":"x"}; an empty token is skipped, because find
    // would match it everywhere.
    if (doc.Ok() && doc->contains("access_token") && (*doc)["access_token"].is_string()) {
      std::string token = (*doc)["access_token"].get<std::string>();
      for (size_t at; !token.empty() && (at = text.find(token)) != std::string::npos;) {
        text.replace(at, token.size(), "***");
      }
    }
    return Error("Unmarshal error " + text);
  }
  // An answer that decodes but holds no token, such as an errcode answer, is returned whole as the
  // error.
  if (answer.access_token.empty()) return Error(body);
  return answer;
}

}  // namespace wxnotice::middleware::notice
