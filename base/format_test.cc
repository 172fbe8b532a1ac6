#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace drivlet::base {
namespace {

TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  const struct {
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
      {"tcp://127.0.0.1:1883", R"("tcp://127.0.0.1:1883")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(SprintfTest, Verbs) {
  EXPECT_EQ(Sprintf("Stop %s service", "record"), "Stop record service");
  EXPECT_EQ(Sprintf("n=%d v=%v", int64_t{-12}, 7u), "n=-12 v=7");
  EXPECT_EQ(Sprintf("%q", std::string("abc")), R"("abc")");
  EXPECT_EQ(Sprintf("%v %v", true, 0.5), "true 0.5");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%T", std::string()), "string");
  EXPECT_EQ(Sprintf("wrap: %v", NewError("inner")), "wrap: inner");
  EXPECT_EQ(Sprintf("%v:%v", "a"), "a:%!v(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
}

TEST(ErrorTest, SuccessAndWrapping) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  Error inner = NewError("invalid Topic; empty string");
  Error outer =
      Errorf("unable to register callback on topic %s: %v", "", inner);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer.Text(),
            "unable to register callback on topic : invalid Topic; empty "
            "string");
}

}  // namespace
}  // namespace drivlet::base
