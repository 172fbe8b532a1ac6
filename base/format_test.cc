/*
 * Pins down the exact text that Quote, EscapeUnprintable and Sprintf produce, and how an Error
 * reads as a condition and as text. The two escaping tests walk tables of input and expected
 * output; the others compare single calls. Errors belong here because Sprintf reaches their
 * FormatValue by argument-dependent lookup, so wrapping one runs through the same formatting path.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drivlet::base {
namespace {

TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  const struct {
    // Inputs are C strings, so a case cannot contain a NUL byte: the view made from it would end
    // there.
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      // Characters that would reorder, hide or disguise the text around
      // them in a log line are escaped; visible letters and marks are not.
      {"id\xe2\x80\xaegpj.exe", R"("id\u202egpj.exe")"},
      {"a\xe2\x81\xa6"
       "b\xe2\x81\xa9",
       R"("a\u2066b\u2069")"},
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},
      {"bom\xef\xbb\xbf", R"("bom\ufeff")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"tag\xf3\xa0\x80\x81", R"("tag\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},
      {"\xe2\x80\x8a\xe3\x80\x80", R"("\u200a\u3000")"},
      {"\xe2\x82\xac \xe2\x80\x90 \xe3\x81\x82",
       "\"\xe2\x82\xac \xe2\x80\x90 \xe3\x81\x82\""},
      {"e\xcc\x81 \xf0\x9f\x9a\x97", "\"e\xcc\x81 \xf0\x9f\x9a\x97\""},
      {"tcp://127.0.0.1:1883", R"("tcp://127.0.0.1:1883")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Quote and EscapeUnprintable share one escaping routine and differ in its quoting flag, so this
// table mixes characters the flag affects with ones escaped either way.
TEST(QuoteTest, EscapeUnprintableKeepsQuotesAndBackslashes) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"say \"hi\" \\ caf\xc3\xa9", "say \"hi\" \\ caf\xc3\xa9"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"line\nnext\r\t\x07", R"(line\nnext\r\t\a)"},
      {"\xff\xe2\x80\xae", R"(\xff\u202e)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeUnprintable(c.in), c.want);
  }
}

TEST(SprintfTest, Verbs) {
  EXPECT_EQ(Sprintf("Stop %s service", "record"), "Stop record service");
  EXPECT_EQ(Sprintf("n=%d v=%v", int64_t{-12}, 7u), "n=-12 v=7");
  EXPECT_EQ(Sprintf("%q", std::string("abc")), R"("abc")");
  EXPECT_EQ(Sprintf("%v %v", true, 0.5), "true 0.5");
  // A call without arguments still goes through FormatArgs, so the doubled percent sign collapses
  // to one.
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%T", std::string()), "string");
  EXPECT_EQ(Sprintf("wrap: %v", NewError("inner")), "wrap: inner");
  // The first verb takes "a"; the second finds no argument left and prints its own letter with the
  // marker.
  EXPECT_EQ(Sprintf("%v:%v", "a"), "a:%!v(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
}

TEST(ErrorTest, SuccessAndWrapping) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  Error inner = NewError("invalid Topic; empty string");
  // The empty topic formats as nothing, which leaves the space before the colon in the expected
  // text.
  Error outer =
      Errorf("unable to register callback on topic %s: %v", "", inner);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer.Text(),
            "unable to register callback on topic : invalid Topic; empty "
            "string");
}

}  // namespace
}  // namespace drivlet::base
