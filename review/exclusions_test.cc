/*
 * Checks the arithmetic on exclusion ranges and their way to disk and back. The add and remove
 * tests run tables of cases on lists held in memory and compare them as short strings made by
 * Show, which keeps the expected values readable. The file test works in a temporary folder: it
 * reads before a file exists, writes and rereads a list, then overwrites the file with damaged and
 * unordered texts.
 */
#include "review/exclusions.h"

#include <gtest/gtest.h>

#include "tests/testing/temp_dir.h"

namespace drivlet::review {
namespace {

// Writes a list as "10-20:a 30-40", leaving out the colon when there is no reason. The time is not
// shown, so comparisons made through Show say nothing about it.
std::string Show(const std::vector<Exclusion>& list) {
  std::string out;
  for (const Exclusion& e : list) {
    out += (out.empty() ? "" : " ") + std::to_string(e.first) + "-" +
           std::to_string(e.last) + (e.reason.empty() ? "" : ":" + e.reason);
  }
  return out;
}

// Builds a list from plain ints, giving each range the time "t", which the exact file text further
// down expects.
std::vector<Exclusion> List(
    std::initializer_list<std::tuple<int, int, const char*>> ranges) {
  std::vector<Exclusion> out;
  for (const auto& [f, l, r] : ranges) {
    out.push_back({std::uint64_t(f), std::uint64_t(l), r, "t"});
  }
  return out;
}

TEST(AddExclusionTest, MergesRangesItOverlapsOrTouches) {
  const struct {
    std::vector<Exclusion> list;
    Exclusion add;
    const char* want;
  } cases[] = {
      {{}, {10, 20, "hand", ""}, "10-20:hand"},
      {List({{30, 40, "a"}}), {10, 20, "b"}, "10-20:b 30-40:a"},
      {List({{10, 20, "a"}}), {15, 30, "b"}, "10-30:a; b"},
      {List({{10, 20, "a"}}), {21, 25, "a"}, "10-25:a"},
      {List({{10, 20, "a"}, {30, 40, "b"}}), {18, 32, ""}, "10-40:a; b"},
      {List({{10, 20, "a"}, {30, 40, "b"}, {50, 60, "c"}}),
       {22, 28, "d"},
       "10-20:a 22-28:d 30-40:b 50-60:c"},
      {List({{10, 20, "a"}}), {1, 100, "a"}, "1-100:a"},
  };
  // In the case with 18-32 the added reason is empty, so the result carries just "a; b". In the
  // case with 22-28 the range lies apart from its neighbours and must land between them in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Show(AddExclusion(c.list, c.add)), c.want);
  }
}

TEST(RemoveExclusionTest, CutsAndSplitsRanges) {
  const auto list = List({{10, 20, "a"}, {30, 40, "b"}});
  const struct {
    std::uint64_t first, last;
    const char* want;
  } cases[] = {
      {1, 5, "10-20:a 30-40:b"},
      {10, 20, "30-40:b"},
      {15, 35, "10-14:a 36-40:b"},
      {12, 18, "10-11:a 19-20:a 30-40:b"},
      {1, 100, ""},
      {20, 30, "10-19:a 31-40:b"},
  };
  // All cases cut the same list, which RemoveExclusion takes as const. Cutting 20-30 takes one
  // record from each range, as both ends of the cut are inclusive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Show(RemoveExclusion(list, c.first, c.last)), c.want);
  }
  EXPECT_TRUE(IsExcluded(list, 10));
  EXPECT_TRUE(IsExcluded(list, 40));
  // 25 lies in the hole between the ranges and 9 just before the first, the two ways to miss in a
  // list that is not empty.
  EXPECT_FALSE(IsExcluded(list, 25));
  EXPECT_FALSE(IsExcluded(list, 9));
  EXPECT_FALSE(IsExcluded({}, 1));
}

TEST(ExclusionsFileTest, RoundTripsAndRefusesDamage) {
  test::TempDir dir("exclusions");
  auto [none, err] = ReadExclusions(dir.Path());
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());

  const auto list = List({{10, 20, "hand \"in\" front"}, {30, 40, ""}});
  ASSERT_FALSE(WriteExclusions(dir.Path(), list));
  // The exact text is compared, so a change of layout or escaping in ExclusionsText shows up here.
  EXPECT_EQ(test::ReadFile(dir.File("exclusions.json")),
            "[\n {\"first\":10,\"last\":20,\"reason\":\"hand \\\"in\\\" "
            "front\",\"at\":\"t\"},\n {\"first\":30,\"last\":40,"
            "\"reason\":\"\",\"at\":\"t\"}\n]\n");
  auto [back, backErr] = ReadExclusions(dir.Path());
  ASSERT_FALSE(backErr);
  EXPECT_EQ(Show(back), Show(list));

  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"{}", "exclusions.json: not a list of ranges"},
      {"[{\"first\":0,\"last\":3}]",
       "exclusions.json: range 1 has no valid first and last"},
      {"[{\"first\":5,\"last\":3}]",
       "exclusions.json: range 1 has no valid first and last"},
      {"[1,", "exclusions.json: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // WriteFile puts the case's text in place of what the case before left, so the cases do not
    // affect each other.
    test::WriteFile(dir.File("exclusions.json"), c.text);
    EXPECT_EQ(ReadExclusions(dir.Path()).err.Text(), c.err);
  }
  // A hand-edited file out of order or overlapping is read merged.
  test::WriteFile(dir.File("exclusions.json"),
                  "[{\"first\":30,\"last\":40},{\"first\":5,\"last\":31}]");
  // Sorted by first the ranges are 5-31 and 30-40, which overlap and so are merged into one.
  EXPECT_EQ(Show(ReadExclusions(dir.Path()).value), "5-40");
}

}  // namespace
}  // namespace drivlet::review
