/*
 * Unit tests for the random helpers and the build facts: base64url against the RFC 4648 vectors,
 * the size and spread of random draws, constant_time_equal on equal, differing and
 * different-length input, and the version, platform name and build kind.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/platform.hpp"
#include "common/random.hpp"

namespace ostrel {
namespace {

TEST(Random, Base64UrlMatchesRfc4648Vectors) {
  // RFC 4648 section 10, in the URL-safe alphabet without padding.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& c : cases) EXPECT_EQ(base64url_encode(c.in), c.out);
}

TEST(Random, BytesAndUniformDraws) {
  EXPECT_EQ(random_bytes(16).size(), 16u);
  // Two independent 16-byte draws matching would be vanishingly unlikely, so equality here means
  // the draws are not random.
  EXPECT_NE(random_bytes(16), random_bytes(16));
  std::set<std::uint32_t> seen;
  // With 200 draws over three values, the chance that one value never appears is about 3 ×
  // (2/3)^200, so the check below that all three were seen does not flake.
  for (int i = 0; i < 200; ++i) {
    auto v = random_uniform(3);
    ASSERT_LT(v, 3u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_THROW(random_uniform(0), std::invalid_argument);
}

TEST(Random, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A prefix is not equal: strings of different length compare false even when the shorter one
  // matches the start of the longer.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

TEST(Platform, Facts) {
  EXPECT_STREQ(version(), "0.2.6");
#ifdef __linux__
  EXPECT_EQ(platform_name(), "linux");
#endif
  EXPECT_FALSE(is_packaged_build());  // the test build is a development build
}

}  // namespace
}  // namespace ostrel
