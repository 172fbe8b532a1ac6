/*
 * Feeds short JSON texts to ParseJson and checks the exact error text with its byte position, the
 * decoded values, the nesting bound, and which numbers IndexMember takes.
 */
#include "review/json_value.h"

#include <gtest/gtest.h>

namespace drivlet::review {
namespace {

TEST(ParseJsonTest, ReadsValuesAndNamesWhereTextIsWrong) {
  const struct {
    const char* in;
    const char* err;  // "" for success
  } cases[] = {
      {"{\"a\":[1,-2.5e3,true,null],\"b\":\"x\\u00e9\\n\"}", ""},
      {"  [ ]  ", ""},
      {"\"\\ud83d\\ude00\"", ""},
      {"", "unexpected end at byte 1"},
      {"{\"a\":1,}", "expected a key at byte 8"},
      {"[1 2]", "expected , or ] at byte 4"},
      {"{\"a\" 1}", "expected : at byte 6"},
      {"\"ab", "unterminated string at byte 4"},
      {"\"a\tb\"", "control character in string at byte 3"},
      {"\"\\x\"", "invalid escape at byte 3"},
      {"-", "invalid value at byte 2"},
      {"1.", "invalid number at byte 3"},
      {"nul", "invalid literal at byte 1"},
      {"{} x", "unexpected text at byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [v, err] = ParseJson(c.in);
    EXPECT_EQ(err.Text(), c.err);
  }
  // The table above only compares errors; here the values are checked too. The escape for U+00E9
  // must come out as the two UTF-8 bytes C3 A9.
  auto [v, err] = ParseJson("{\"a\":[1,-2.5e3,true,null],\"b\":\"x\\u00e9\"}");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.Find("a")->items[1].number, -2500);
  EXPECT_EQ(v.Find("b")->text, "x\xc3\xa9");
  EXPECT_EQ(v.Find("c"), nullptr);
}

TEST(ParseJsonTest, RefusesNestingBeyondItsBound) {
  EXPECT_FALSE(ParseJson(std::string(64, '[') + std::string(64, ']')).err);
  // The first bracket is at depth 0, so the 66th is the first at depth 65, above the bound of 64.
  EXPECT_EQ(ParseJson(std::string(100, '[') + std::string(100, ']')).err.Text(),
            "nesting too deep at byte 66");
}

TEST(IndexMemberTest, TakesOnlyWholeNonNegativeNumbers) {
  auto [v, err] = ParseJson(
      "{\"a\":3,\"b\":-1,\"c\":1.5,\"d\":\"3\",\"e\":1e300}");
  ASSERT_FALSE(err);
  std::uint64_t n = 0;
  EXPECT_TRUE(IndexMember(v, "a", n));
  EXPECT_EQ(n, 3u);
  // 1e300 is whole but above 2^53, and "3" is a string, not a number.
  for (const char* key : {"b", "c", "d", "e", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(IndexMember(v, key, n));
  }
}

}  // namespace
}  // namespace drivlet::review
