/*
 * Checks Sha256 against two known digests, Hex and ParseHex as inverses of each other, and Equal
 * on digests.
 */
#include "pkg/util/sha256.h"

#include <gtest/gtest.h>

namespace wxnotice::pkg::util {
namespace {

TEST(Sha256, KnownDigestsAndTheirHex) {
  struct {
    std::string data;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Sha256(c.data)), c.hex) << c.data;
    auto parsed = ParseHex(c.hex);
    ASSERT_TRUE(parsed) << c.hex;
    EXPECT_TRUE(Equal(*parsed, Sha256(c.data)));
  }
  // Digests that differ must not compare equal.
  EXPECT_FALSE(Equal(Sha256("abc"), Sha256("abd")));
}

// Accepted text is exactly 64 lowercase hex digits: shorter, longer, uppercase, a non-hex letter
// and a leading blank are all refused.
TEST(Sha256, ParseHexTakesOnly64LowercaseDigits) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string bad[] = {
      "",
      good.substr(1),
      good + "0",
      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
      "ga7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      " a7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
  };
  for (const auto& text : bad) EXPECT_FALSE(ParseHex(text)) << text;
}

}  // namespace
}  // namespace wxnotice::pkg::util
