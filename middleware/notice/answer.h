#pragma once

#include <cstdint>
#include <string>

#include "pkg/http/client.h"
#include "pkg/util/error.h"

// Reading the platform's answers.
namespace wxnotice::middleware::notice {

inline constexpr char kTokenExpired[] = "access token expire";
inline constexpr char kSystemBusy[] = "system busy";

// What an API answer means for the sender.
enum class Verdict {
  kAccepted,       // errcode 0 or absent
  kTokenRejected,  // errcode 40001 or 42001: "access token expire"
  kBusy,           // errcode -1: "system busy"
  kFailed,         // anything else
};

struct Judged {
  std::string answer;  // the body, whenever the status was 200
  pkg::util::MaybeError err;
  Verdict verdict = Verdict::kFailed;
  long status = 200;
  bool decoded = false;  // the body read as the platform's answer
  int64_t errcode = 0;   // when decoded
};

// Judges an API answer: a status other than 200 gives no answer and
// "Status 502 Bad Gateway"; a body that broke off gives what was read and
// that error; a body that is not a JSON object with an integer `errcode`
// and a text `errmsg` (either may be absent) gives the body and the
// decoder's error; otherwise the errcode decides (the error text of any
// other code is the whole body).
Judged JudgeAnswer(const pkg::http::Response& response);

// The members of the token answer that the client uses.
struct TokenAnswer {
  std::string access_token;
  int64_t expires_in = 0;
};

// Decodes a token answer. Errors: "Unmarshal error <body>" when it does not
// decode (a token text inside is shown as "***"); the body itself when it
// holds no access_token.
pkg::util::Result<TokenAnswer> DecodeTokenAnswer(const std::string& body);

}  // namespace wxnotice::middleware::notice
