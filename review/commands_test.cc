// dv-dataset's info, review, exclude and include run as the built program:
// their output, files and exit statuses.
#include <gtest/gtest.h>

#include "review/set_fixture.h"
#include "tests/testing/json.h"
#include "tests/testing/process.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::review {
namespace {

// A status of -1 means that the program did not start, could not be waited for or did not exit by
// itself. No test expects -1, so such a run fails its status check.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built program with args to its end and hands back both output streams. They are taken
// after Wait, so they belong to the finished run.
Outcome Dataset(std::vector<std::string> args) {
  test::Process p;
  Outcome r;
  // An error from Start converts to true, so this returns with status -1 and both texts empty.
  if (p.Start({DV_DATASET_PATH, std::move(args), test::ChildEnv()})) return r;
  auto status = p.Wait();
  if (status && status->exited) r.status = status->code;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Googletest builds a new fixture for each test, so exclusions, pages and thumbnails left by one
// test do not reach the next. Set s1 has records 1 to 40 and s2 has 10, and the expected counts
// below rest on these sizes.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteSet(dir.Path(), "s1", testing::Steady(40, 20));
    testing::WriteSet(dir.Path(), "s2", testing::Steady(10, 20));
  }
  test::TempDir dir{"commands"};
};

// The three commands build on the file the one before left. 10-20 is 11 records; adding 15-25
// widens it to 10-25, which is 16; taking out 12-13 leaves 10-11 and 14-25, which is 2 + 12 = 14.
TEST_F(CommandsTest, ExcludeMergesIncludeCutsAndInfoCounts) {
  const std::string d = dir.Path();
  Outcome r = Dataset({"exclude", d, "s1", "10-20", "--reason", "hand"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "set s1: 11 of 40 records excluded in 1 range\n");
  // The reason is given here as --reason=TEXT and above as two arguments, so both spellings are
  // covered.
  r = Dataset({"exclude", d, "s1", "15-25", "--reason=off track"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "set s1: 16 of 40 records excluded in 1 range\n");
  r = Dataset({"include", d, "s1", "12-13"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "set s1: 14 of 40 records excluded in 2 ranges\n");

  const auto file =
      test::ParseJson(test::ReadFile(dir.File("s1/exclusions.json")));
  ASSERT_TRUE(file);
  // The figures are compared as the text in the file. Both halves of the split range keep the
  // joined reason, which is checked on the second.
  ASSERT_EQ(file->items.size(), 2u);
  EXPECT_EQ(file->items[0].Find("first")->text, "10");
  EXPECT_EQ(file->items[0].Find("last")->text, "11");
  EXPECT_EQ(file->items[1].Find("first")->text, "14");
  EXPECT_EQ(file->items[1].Find("last")->text, "25");
  EXPECT_EQ(file->items[1].Find("reason")->text, "hand; off track");
  // Nothing of the set itself changed.
  EXPECT_EQ(test::Lines(test::ReadFile(dir.File("s1/catalog.jsonl"))).size(),
            40u);

  r = Dataset({"info", d, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto json = test::ParseJson(r.out);
  ASSERT_TRUE(json) << r.out;
  // The total covers both sets, 40 + 10 records, and the 14 excluded ones are still counted among
  // the 50.
  EXPECT_EQ(json->Find("total")->Find("records")->text, "50");
  EXPECT_EQ(json->Find("total")->Find("excluded_records")->text, "14");
  r = Dataset({"info", d, "s2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind from position 0 can match only at the very start, so this compares the beginning of the
  // output and leaves the rest open.
  EXPECT_EQ(r.out.rfind("set s2\n  records       10\n", 0), 0u) << r.out;
}

TEST_F(CommandsTest, RefusesBadRangesAndUnknownSetsWithStatusTwo) {
  const std::string d = dir.Path();
  // err is the beginning of the expected message, since some messages go on with the temporary
  // folder's path. A range partly outside the set, such as 30-41 of 40, is refused whole and not
  // clipped.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"exclude", d, "s1", "0-3"}, "dv-dataset exclude: bad range \"0-3\""},
      {{"exclude", d, "s1", "5-3"}, "dv-dataset exclude: bad range \"5-3\""},
      {{"exclude", d, "s1", "x"}, "dv-dataset exclude: bad range \"x\""},
      {{"exclude", d, "s1", "3-"}, "dv-dataset exclude: bad range \"3-\""},
      {{"exclude", d, "s1", "30-41"},
       "dv-dataset exclude: range 30-41 is outside set s1 (records 1-40)"},
      {{"include", d, "s1", "41"},
       "dv-dataset include: range 41-41 is outside set s1 (records 1-40)"},
      {{"exclude", d, "nope", "1-2"}, "dv-dataset exclude: no set nope in "},
      {{"exclude", d, "..", "1-2"}, "dv-dataset exclude: no set \"..\" in "},
      {{"exclude", d, "s1"}, "dv-dataset exclude: want DIR, SET and"},
      {{"exclude", d, "s1", "1-2", "--color"},
       "dv-dataset exclude: unknown option --color"},
      {{"info", d, "nope"}, "dv-dataset info: no set nope in "},
      {{"review", d, "nope"}, "dv-dataset review: no set nope in "},
      {{"review", d, "--threads", "0"}, "dv-dataset review: bad --threads"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test's output, as the checks are shared by all of them.
    SCOPED_TRACE(c.err);
    const Outcome r = Dataset(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // The fixture writes no exclusions file, so finding one here would mean that a refused command
  // had still written.
  EXPECT_NE(::access(dir.File("s1/exclusions.json").c_str(), F_OK), 0);
}

// The runs depend on each other: the first makes the thumbnails that the second must find and
// keep, and the third needs the set already reviewed before one image is damaged.
TEST_F(CommandsTest, ReviewWritesPagesOnceAndTheIndex) {
  const std::string d = dir.Path();
  Outcome r = Dataset({"review", d});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("set s1: 40 records, 40 thumbnails made, 0 kept, "),
            std::string::npos)
      << r.out;
  const std::string index = test::ReadFile(dir.File("index.html"));
  EXPECT_NE(index.find("href=\"s1/review.html\""), std::string::npos);
  EXPECT_NE(index.find("href=\"s2/review.html\""), std::string::npos);
  EXPECT_NE(test::ReadFile(dir.File("s2/review.html")).find("<svg id=\"plot\""),
            std::string::npos);
  r = Dataset({"review", d, "s1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("set s1: 40 records, 0 thumbnails made, 40 kept, "),
            std::string::npos)
      << r.out;
  // With s1 named, s2 must not be reported at all, though it lies in the same folder.
  EXPECT_EQ(r.out.find("set s2"), std::string::npos);
  // The last line names the index page.
  EXPECT_NE(r.out.find("/index.html\n"), std::string::npos);

  // A damaged image is named, the page still written, the status 1.
  test::WriteFile(dir.File("s2/images/000003.jpg"), "garbage");
  ::unlink(dir.File("s2/thumbs/000003.jpg").c_str());
  // The thumbnail was removed as well because an existing one can be kept, as the second run
  // showed, and the damaged image might then never be decoded.
  r = Dataset({"review", d, "s2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("set s2: no thumbnail for images/000003.jpg: "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace drivlet::review
