/*
 * Checks how Classify sorts a platform answer (failure kind, HTTP status, errcode) into a
 * SendClass. It also checks that the platform errcode table has exactly one row per errcode, that
 * every row has text in both languages, and that lookups return that very row.
 */
#include "apiserver/service/send_class.h"

#include <gtest/gtest.h>

#include <set>

#include "apiserver/service/platform_errcodes.h"

namespace wxnotice::apiserver::service {
namespace {

using Failure = middleware::notice::ApiResult::Failure;

// Builds an answer that carries only the three fields Classify is given here: status 200 and
// errcode 0 unless a case says otherwise.
middleware::notice::ApiResult Result(Failure failure, long status = 200, int64_t errcode = 0) {
  middleware::notice::ApiResult result;
  result.failure = failure;
  result.status = status;
  result.errcode = errcode;
  return result;
}

// Results are compared through ClassName, so a mismatch prints names instead of enum numbers. The
// table shows that a kStatus of 429 or 503 is transient while 404 is permanent. A refused answer
// with an errcode that has no row, such as 99999 or -1, is also transient.
TEST(SendClass, ByThePlatformsAnswer) {
  struct {
    middleware::notice::ApiResult result;
    SendClass want;
  } cases[] = {
      {Result(Failure::kNone), SendClass::kSent},
      {Result(Failure::kToken), SendClass::kTokenUnavailable},
      {Result(Failure::kTransport, 0), SendClass::kTransient},
      {Result(Failure::kBroken), SendClass::kTransient},
      {Result(Failure::kStatus, 404), SendClass::kPermanent},
      {Result(Failure::kStatus, 429), SendClass::kTransient},
      {Result(Failure::kStatus, 503), SendClass::kTransient},
      {Result(Failure::kRefused, 200, -1), SendClass::kTransient},
      {Result(Failure::kRefused, 200, 43004), SendClass::kPermanent},
      {Result(Failure::kRefused, 200, 40003), SendClass::kPermanent},
      {Result(Failure::kRefused, 200, 43101), SendClass::kPermanent},
      {Result(Failure::kRefused, 200, 40037), SendClass::kPermanent},
      {Result(Failure::kRefused, 200, 47003), SendClass::kPermanent},
      // Unfollowed: the page said so while the job tried it again.
      {Result(Failure::kRefused, 200, 50005), SendClass::kPermanent},
      {Result(Failure::kRefused, 200, 45009), SendClass::kQuota},
      {Result(Failure::kRefused, 200, 45047), SendClass::kTransient},
      {Result(Failure::kRefused, 200, 99999), SendClass::kTransient},  // a code without a row
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassName(Classify(c.result)), ClassName(c.want))
        << "status " << c.result.status << " errcode " << c.result.errcode;
  }
}

// Comparing the address in FindPlatformErrcode checks that the lookup points into the table
// itself, not at a copy or another row with the same code. Errcode 0 must have no row, because a
// zero errcode is never a failure.
TEST(PlatformErrcodes, OneRowPerCodeWithWordsInBothLanguages) {
  std::set<int64_t> seen;
  for (const auto& row : PlatformErrcodes()) {
    EXPECT_TRUE(seen.insert(row.errcode).second) << row.errcode << " has two rows";
    EXPECT_FALSE(row.zh.empty()) << row.errcode;
    EXPECT_FALSE(row.en.empty()) << row.errcode;
    EXPECT_NE(row.send_class, SendClass::kSent) << row.errcode << ": an errcode is never a send";
    EXPECT_EQ(FindPlatformErrcode(row.errcode), &row);
  }
  EXPECT_EQ(FindPlatformErrcode(0), nullptr);
}

}  // namespace
}  // namespace wxnotice::apiserver::service
