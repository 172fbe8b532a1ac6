/*
 * Writes small record sets into a temporary directory, reads them back with ReadSet and checks
 * what ComputeFigures, InfoText and InfoJson make of them. One set has a manifest with runs, gaps
 * and refusals; another lacks these, so its figures must come from the catalog and the image
 * files. Damaged catalogs must be refused with set, file and line named. ParseRfc3339 is tested
 * from strings alone.
 */
#include "review/info.h"

#include <gtest/gtest.h>

#include "review/set_data.h"
#include "review/set_fixture.h"
#include "tests/testing/json.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::review {
namespace {

using testing::FixtureRecord;

// The text opens with a comma and closes no outer object, so it is only usable spliced in after
// other manifest members. The break between index 10 and 11 is told by runs, by gaps and by the
// test's records, and these must move together.
constexpr char kNewManifest[] =
    ",\"runs\":[{\"first_index\":1,\"last_index\":10,\"first_received_at\":"
    "\"x\",\"last_received_at\":\"x\",\"reason\":\"first record\"},"
    "{\"first_index\":11,\"last_index\":20,\"first_received_at\":\"x\","
    "\"last_received_at\":\"x\",\"reason\":\"reconnection\"}],"
    "\"refused\":{\"undecodable\":2,\"unsafe_name\":0,\"below_floor\":1,"
    "\"write_failed\":0},"
    "\"gaps\":{\"count\":1,\"longest_ms\":1234.5,\"longest_after_index\":10,"
    "\"list\":[{\"after_index\":10,\"ms\":1234.5}]},"
    "\"steering_age_ms\":{\"p50\":12,\"p99\":40.5,\"max\":51},"
    "\"outages\":[{\"lost_at\":\"a\",\"cause\":\"EOF\",\"restored_at\":"
    "\"b\"}]";

class InfoTest : public ::testing::Test {
 protected:
  SetData Read(const std::string& name) {
    auto [set, err] = ReadSet(dir.Path(), name);
    // EXPECT, not ASSERT: gtest's fatal checks need a function returning void. A failed read is
    // reported and the set still goes back to the test.
    EXPECT_FALSE(err) << err.Text();
    return set;
  }
  test::TempDir dir{"info"};
};

TEST_F(InfoTest, ShowsTheManifestsRunsGapsAgeAndExclusions) {
  auto records = testing::Steady(20, 20);
  // The catalog's own gap becomes 50 + 1234.5 = 1284.5 ms, while the manifest says 1234.5; the
  // text expected below has the latter, so the manifest's figure must win. The median stays at
  // 20/s, as one interval of 19 changed; achieved is 19 / (0.95 + 1.2345) = 8.7/s.
  for (int i = 10; i < 20; ++i) records[i].seconds += 1.2345;
  testing::WriteSet(dir.Path(), "s1", records, kNewManifest);
  test::WriteFile(
      dir.File("s1/exclusions.json"),
      "[{\"first\":5,\"last\":9,\"reason\":\"hand\",\"at\":\"t\"}]");
  const SetData set = Read("s1");
  const Figures f = ComputeFigures(set);
  EXPECT_EQ(f.records, 20u);
  EXPECT_EQ(f.excludedRecords, 5u);
  EXPECT_EQ(f.sizesKnown, 20u);

  const std::string text = InfoText({set}, {f});
  for (const char* line :
       {"set s1\n", "  records       20 (5 excluded)\n",
        "  frame rate    20/s median, 8.7/s achieved\n",
        "  runs          2: 1-10 first record, 11-20 reconnection\n",
        "  gaps          1, longest 1234.5 ms after #10\n",
        "  steering      min -1, max 1, mean 0\n",
        "  steering age  p50 12 ms, p99 40.5 ms, max 51 ms\n",
        "  refused       undecodable 2, unsafe_name 0, below_floor 1, "
        "write_failed 0\n",
        "  outages       1\n", "  exclusions    5-9 (hand)\n",
        "total: 1 set, 20 records (5 excluded)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }

  const auto json = test::ParseJson(InfoJson({set}, {f}));
  ASSERT_TRUE(json);
  const test::Json& s = json->Find("sets")->items.at(0);
  EXPECT_EQ(s.Find("name")->text, "s1");
  // Numbers are compared as their text, so 20.0 would not pass for 20.
  EXPECT_EQ(s.Find("records")->text, "20");
  EXPECT_EQ(s.Find("excluded_records")->text, "5");
  EXPECT_EQ(s.Find("runs")->items.size(), 2u);
  EXPECT_EQ(s.Find("gaps")->Find("longest_after_index")->text, "10");
  EXPECT_EQ(s.Find("steering_age_ms")->Find("p99")->text, "40.5");
  EXPECT_EQ(s.Find("refused")->Find("undecodable")->text, "2");
  EXPECT_EQ(s.Find("exclusions")->items.at(0).Find("reason")->text, "hand");
  EXPECT_EQ(json->Find("total")->Find("records")->text, "20");
}

TEST_F(InfoTest, FallsBackToTheCatalogForTheShortManifest) {
  auto records = testing::Steady(30, 10);
  // records[20] has index 21, so the pause falls after index 20: the usual 100 ms at 10/s plus
  // 2000 is the 2100 ms expected below.
  for (int i = 20; i < 30; ++i) records[i].seconds += 2;  // a gap after 20
  for (auto& r : records) r.withBytes = false;            // older lines
  testing::WriteSet(dir.Path(), "old", records);
  const SetData set = Read("old");
  const Figures f = ComputeFigures(set);
  ASSERT_EQ(set.runs.size(), 1u);
  EXPECT_EQ(set.runs[0].firstIndex, 1u);
  EXPECT_EQ(set.runs[0].lastIndex, 30u);
  EXPECT_FALSE(set.gapsFromManifest);
  EXPECT_EQ(set.gapCount, 1u);
  ASSERT_TRUE(f.longestGapMs);
  EXPECT_NEAR(*f.longestGapMs, 2100, 0.01);
  EXPECT_EQ(f.longestGapAfter, 20u);
  EXPECT_EQ(f.sizesKnown, 30u);  // from the files' sizes
  EXPECT_EQ(f.imageBytes, 30 * testing::TinyJpeg().size());
  const std::string text = InfoText({set}, {f});
  EXPECT_NE(text.find("  refused       unknown\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  steering age  unknown\n"), std::string::npos);
  const auto json = test::ParseJson(InfoJson({set}, {f}));
  ASSERT_TRUE(json);
  // What the manifest does not tell is null here and "unknown" in the text, rather than a zero
  // count, which would claim that nothing was refused.
  EXPECT_EQ(json->Find("sets")->items.at(0).Find("refused")->kind,
            test::Json::kNull);
}

TEST_F(InfoTest, NamesTheDamagedLine) {
  testing::WriteSet(dir.Path(), "bad", testing::Steady(3, 10));
  const std::string good = testing::CatalogLine("bad", {1, 0, 0}, 10);
  const struct {
    std::string catalog;
    const char* err;
  } cases[] = {
      {good + "{\"index\":2,\n",
       "set bad: catalog.jsonl line 2: not valid "
       "JSON"},
      {good + "[]\n", "set bad: catalog.jsonl line 2: not an object"},
      {good + good,
       "set bad: catalog.jsonl line 2: index not above the line "
       "before"},
      {"{\"image\":\"images/000001.jpg\"}\n",
       "set bad: catalog.jsonl line 1: no valid index"},
      {"{\"index\":1,\"image\":\"images/000001.jpg\",\"received_at\":\"soon\"}"
       "\n",
       "set bad: catalog.jsonl line 1: no valid received_at"},
      {"{\"index\":1,\"received_at\":\"2027-01-02T10:00:00Z\"}\n",
       "set bad: catalog.jsonl line 1: no image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    test::WriteFile(dir.File("bad/catalog.jsonl"), c.catalog);
    EXPECT_EQ(ReadSet(dir.Path(), "bad").err.Text(), c.err);
  }
  // A last line the writer has not finished is not read.
  test::WriteFile(dir.File("bad/catalog.jsonl"), good + "{\"index\":2,");
  // The same start of a record failed above, where a newline closed the line; without one it is
  // skipped and the good record remains.
  EXPECT_EQ(Read("bad").records.size(), 1u);
  EXPECT_EQ(ReadSet(dir.Path(), "none").err.Text(),
            "no set none in " + dir.Path());
}

TEST(ParseRfc3339Test, ReadsUtcTimes) {
  const struct {
    const char* in;
    bool ok;
    double want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2027-01-02T10:00:01.5Z", true, 1798884001.5},
      {"2000-02-29T00:00:00.000000001Z", true, 951782400.000000001},
      {"2027-01-02T10:00:01+01:00", false, 0},
      {"2027-13-02T10:00:01Z", false, 0},
      {"2027-01-02 10:00:01Z", false, 0},
      {"2027-01-02T10:00:01.Z", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    double got = -1;
    EXPECT_EQ(ParseRfc3339(c.in, got), c.ok);
    if (c.ok) {
      // Only checked on success. Near 1e9 a double steps by about 1e-7, so the nanosecond case
      // shows that nine digits are accepted, not that they are kept.
      EXPECT_DOUBLE_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace drivlet::review
