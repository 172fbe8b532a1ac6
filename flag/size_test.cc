/*
 * Checks byte sizes at two levels: through a -min-free option on a real option set, and directly
 * through the pair BytesText and ParseBytes. The option tests cover stored values, the reason for
 * each refusal and the masking of a password in the message. The direct test converts numbers to
 * their listed form and back, so writer and reader must agree on the units.
 */
#include "flag/size.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flag/flag.h"

namespace drivlet::flag {
namespace {

// A set with one size option, its output captured and its exit status
// recorded.
class BytesOptionTest : public ::testing::Test {
 protected:
  // Builds a new set for each call, because a name can be defined only once per set. The current
  // value of bytes becomes the listed default, so callers set it first.
  bool Parse(const std::vector<std::string>& args) {
    out.clear();
    exitStatus.reset();
    FlagSet set(
        "prog", [this](std::string_view s) { out += s; },
        [this](int status) { exitStatus = status; });
    set.Bytes("min-free", bytes, "Free bytes");
    return set.Parse(args);
  }

  std::string out;
  std::optional<int> exitStatus;
  // No accepted case yields 7, so an untouched variable is recognisable.
  std::uint64_t bytes = 7;
};

// The last case is the largest whole Ti count that fits: (2^24 - 1) * 2^40 = 2^64 - 2^40.
TEST_F(BytesOptionTest, AcceptsDigitsAndUnits) {
  const struct {
    const char* in;
    std::uint64_t want;
  } cases[] = {
      {"0", 0},
      {"123", 123},
      {"010", 10},  // decimal, not octal: a size is never read as octal
      {"5B", 5},
      {"1K", 1000},
      {"1KB", 1000},
      {"1k", 1000},
      {"1kb", 1000},
      {"1M", 1000000},
      {"1MB", 1000000},
      {"1G", 1000000000},
      {"1gb", 1000000000},
      {"2T", 2000000000000},
      {"1Ki", 1024},
      {"1KiB", 1024},
      {"1kib", 1024},
      {"1Mi", 1048576},
      {"8MiB", 8388608},
      {"1Gi", 1073741824},
      {"1GiB", 1073741824},
      {"3Ti", 3298534883328},
      {"18446744073709551615", UINT64_MAX},
      {"16777215Ti", 18446742974197923840u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bytes = 7;
    EXPECT_TRUE(Parse({"-min-free", c.in}));
    EXPECT_EQ(bytes, c.want);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(exitStatus.has_value());
  }
}

// The reason depends on the order of checks: digits, unit, sign, range. "-x" has no digits after
// its dash, so it is a parse error, while "-1G" passes the unit check and fails on the sign.
// "0x10" reads as 0 with the unit "x10". "1BB" loses one B and leaves "B", which is no unit.
// 16777216Ti is 2^24 * 2^40 = 2^64, one past the largest value.
TEST_F(BytesOptionTest, RefusesWithTheReason) {
  constexpr char kUnknown[] =
      "unknown size suffix: use K, M, G, T or Ki, Mi, Gi, Ti";
  const struct {
    const char* in;
    std::string reason;
  } cases[] = {
      {"", "parse error"},
      {"G", "parse error"},
      {"+1", "parse error"},
      {" 1", "parse error"},
      {"1.5G", "parse error"},
      {"1 G", "parse error"},
      {"1-", "parse error"},
      {"0x10", kUnknown},
      {"1X", kUnknown},
      {"1KK", kUnknown},
      {"1Kii", kUnknown},
      {"1iB", kUnknown},
      {"1BB", kUnknown},
      {"1P", kUnknown},
      {"-1", "must not be negative"},
      {"-1G", "must not be negative"},
      {"-", "parse error"},
      {"-x", "parse error"},
      {"18446744073709551616", "value out of range"},
      {"18446744073709551615K", "value out of range"},
      {"16777216Ti", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Must precede Parse, as the expected usage text shows "(default 7)".
    bytes = 7;
    EXPECT_FALSE(Parse({std::string("-min-free=") + c.in}));
    EXPECT_EQ(exitStatus, 2);
    EXPECT_EQ(bytes, 7u) << "a refused value leaves the variable alone";
    EXPECT_EQ(out, "invalid value \"" + std::string(c.in) +
                       "\" for flag -min-free: " + c.reason +
                       "\nUsage of prog:\n  -min-free size\n    \tFree bytes "
                       "(default 7)\n");
  }
}

// A value that carries a URI's password (a value given to the wrong
// option) is shown masked, and the reason adds nothing of it.
TEST_F(BytesOptionTest, RefusalHidesAPassword) {
  // The leading 1 passes the digit check, so the refusal comes from the unit check, on text that
  // contains the password.
  EXPECT_FALSE(Parse({"-min-free", "1tcp://u:SECRET@h"}));
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  EXPECT_NE(out.find("\"1tcp://u:xxxxx@h\""), std::string::npos) << out;
}

// A unit is used only if it divides the number exactly and makes the text shorter. 1024000 is
// "1024K", five characters against six for "1000Ki".
TEST(BytesTextTest, ListsTheShortestExactForm) {
  const struct {
    std::uint64_t in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {999, "999"},
      {1000, "1K"},
      {1024, "1Ki"},
      {1536, "1536"},  // 1.5Ki: not exact in whole units
      {100000, "100K"},
      {1024000, "1024K"},  // shorter than 1000Ki
      {8388608, "8Mi"},
      {1073741824, "1Gi"},
      {1000000000, "1G"},
      {4611686018427387904u, "4194304Ti"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BytesText(c.in), c.want);
    std::uint64_t back = 0;
    // An empty result means success; the value read back must then equal the input.
    EXPECT_EQ(ParseBytes(BytesText(c.in), back), std::nullopt);
    EXPECT_EQ(back, c.in);
  }
}

}  // namespace
}  // namespace drivlet::flag
