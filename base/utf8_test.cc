/*
 * Runs one table of byte sequences through both DecodeRune and ValidUtf8, covering the edges of
 * each encoded length, the surrogate range and malformed forms. Each sequence is also validated
 * with ASCII before and after it, so the byte-at-a-time path and the decoder are tested together.
 */
#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace drivlet::base {
namespace {

TEST(Utf8Test, DecodesWellFormedAndRefusesTheRest) {
  const struct {
    const char* what;
    // A std::string rather than a C string, so that the NUL case keeps its one byte.
    std::string in;
    std::size_t length;  // of the first code point; 0 refused
    char32_t rune;
  } cases[] = {
      {"ASCII", "a", 1, U'a'},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes, lowest", "\xc2\x80", 2, 0x80},
      {"two bytes, highest", "\xdf\xbf", 2, 0x7FF},
      {"three bytes, lowest", "\xe0\xa0\x80", 3, 0x800},
      {"below the surrogates", "\xed\x9f\xbf", 3, 0xD7FF},
      {"above the surrogates", "\xee\x80\x80", 3, 0xE000},
      {"four bytes, lowest", "\xf0\x90\x80\x80", 4, 0x10000},
      {"the highest code point", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"followed by more", "\xc3\xa9x", 2, 0xE9},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0, 0},
      {"first surrogate", "\xed\xa0\x80", 0, 0},
      {"last surrogate", "\xed\xbf\xbf", 0, 0},
      {"overlong two bytes", "\xc0\xaf", 0, 0},
      {"overlong three bytes", "\xe0\x80\xaf", 0, 0},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"bad continuation", "\xc3\x28", 0, 0},
      {"cut short", "\xe2\x82", 0, 0},
      {"0xff", "\xff", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, r), c.length);
    // On refusal r has no defined meaning, so it is compared only after a successful decode.
    if (c.length > 0) {
      EXPECT_EQ(r, c.rune);
    }
    EXPECT_EQ(ValidUtf8(c.in), c.length > 0);
    // The same sequence after ASCII text, and before it.
    EXPECT_EQ(ValidUtf8("ab" + c.in), c.length > 0);
    // For the cut-short case the "a" now stands where a continuation byte is due, so it is refused
    // by another check.
    EXPECT_EQ(ValidUtf8(c.in + "ab"), c.length > 0);
  }
  // Kept out of the table because DecodeRune requires a non-empty view.
  EXPECT_TRUE(ValidUtf8(""));
}

}  // namespace
}  // namespace drivlet::base
