/*
 * Pins the exact text the JSON writers give for floats, times and strings. Tables set an input
 * beside its wanted text to cover the edge cases, with a fresh output string per row because the
 * writers append. For floats a second pass runs through many random bit patterns and reads the
 * text back, to show that the short form loses nothing.
 */
#include "dataset/json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace drivlet::dataset {
namespace {

TEST(JsonFloatTest, ShortestTextReadsBackBitForBit) {
  const struct {
    float in;
    const char* want;
  } cases[] = {
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {1.0f / 3, "0.33333334"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {1e-5f, "1e-05"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  // JSON has no NaN or infinity, so those rows want null. The others want just enough digits to
  // pick out the float: 1.0f / 3 gives 0.33333334.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // Any finite bit pattern reads back to itself, as a float and through a
  // double (as a JSON reader in most languages does).
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // Non-finite patterns are written as null, which strtof reads as 0, so the bit comparison
    // below would fail on them.
    if (!std::isfinite(f)) continue;
    std::string out;
    AppendJsonFloat(out, f);
    const float back = std::strtof(out.c_str(), nullptr);
    const auto viaDouble =
        static_cast<float>(std::strtod(out.c_str(), nullptr));
    std::uint32_t backBits, viaBits;
    std::memcpy(&backBits, &back, sizeof back);
    std::memcpy(&viaBits, &viaDouble, sizeof viaDouble);
    // Bits are compared, not values: 0.0f == -0.0f holds, so a lost sign of zero would pass a
    // float comparison.
    ASSERT_EQ(backBits, bits) << out;
    ASSERT_EQ(viaBits, bits) << out;
  }
}

TEST(JsonTimeTest, Rfc3339InUtcWithNanoseconds) {
  const struct {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* want;  // "" when refused
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000000Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {1709164800, 5, "2024-02-29T00:00:00.000000005Z"},
      {1798761599, 123456789, "2026-12-31T23:59:59.123456789Z"},
      {-62135596800, 0, "0001-01-01T00:00:00.000000000Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {-62135596801, 0, ""},
      {253402300800, 0, ""},
      {0, -1, ""},
      {0, 1000000000, ""},
      {std::numeric_limits<std::int64_t>::min(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::string out;
    // An empty want stands for a refused time: the call must return false and leave the string
    // untouched. The accepted seconds run from -62135596800 to 253402300799, the years 1 to 9999.
    EXPECT_EQ(AppendRfc3339(out, c.seconds, c.nanos), *c.want != '\0');
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonStringTest, EscapesWhatJsonRequires) {
  const struct {
    // Held with its length, since a char pointer would end the NUL row after "nul".
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1b[2J\x7f", "\"\\u001b[2J\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
      {"</script>", "\"</script>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace drivlet::dataset
