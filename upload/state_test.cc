/*
 * Checks that upload states survive the trip to text and back, that damaged text is refused with
 * the right message, and that saving and loading work on a real folder. The tests share the state
 * built by Sample and compare states through StateText, since UploadState has no equality
 * operator.
 */
#include "upload/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/testing/temp_dir.h"

namespace drivlet::upload {
namespace {

// The quotes in the target and the etags and the backslash in the upload id need JSON escaping.
// The first modification time has 19 digits, more than a double holds exactly, so it would change
// if numbers went through floating point.
UploadState Sample() {
  UploadState s;
  s.target = "s3://b/fleet/car/set \"1\"/";
  s.uploadedAt = "2027-01-02T10:00:00.000000001Z";
  s.files["catalog.jsonl"] = {{120, 1798909382619965272}, "8cfa434f36b7668c"};
  s.files["images/000001.jpg"] = {{100000, 0}, "e6739fe2b0e52a2a"};
  s.multipart["big.bin"] = {{20000000, 5}, "2~hcc4/yR+p\\x", 8388608,
                            {{1, "\"aa\""}, {2, "\"bb\""}}};
  return s;
}

TEST(StateTest, ReadsBackWhatItWrites) {
  for (bool deleting : {false, true}) {
    UploadState s = Sample();
    s.deleting = deleting;
    auto [back, err] = ParseState(StateText(s));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(StateText(back), StateText(s));
    EXPECT_EQ(back.deleting, deleting);
    EXPECT_EQ(back.multipart["big.bin"].parts[1].etag, "\"bb\"");
  }
  // The empty target is still written as "", which passes; a missing one would be refused.
  UploadState empty;
  auto [back, err] = ParseState(StateText(empty));
  ASSERT_FALSE(err);
  EXPECT_TRUE(back.uploadedAt.empty());
  EXPECT_TRUE(back.files.empty());
}

// Each text fails at one check of ParseState, and the message shows which. The last version has 20
// digits, so it passes the length test in Get and is refused by the overflow test; it needs no
// other keys because the version is checked first.
TEST(StateTest, RefusesDamagedState) {
  const std::string good = StateText(Sample());
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "bad upload state: not a JSON object"},
      {good.substr(0, good.size() / 2), "bad upload state: not a JSON object"},
      {"[]", "bad upload state: not a JSON object"},
      {good + "x", "bad upload state: not a JSON object"},
      {"{\"version\":2,\"target\":\"x\",\"files\":[],\"multipart\":[]}",
       "bad upload state: unknown version"},
      {"{\"version\":1,\"files\":[],\"multipart\":[]}",
       "bad upload state: no target"},
      {"{\"version\":1,\"target\":\"x\",\"multipart\":[]}",
       "bad upload state: no files or multipart list"},
      {"{\"version\":1,\"target\":\"x\",\"files\":[{\"path\":\"a\"}],"
       "\"multipart\":[]}",
       "bad upload state: bad file entry"},
      {"{\"version\":1,\"target\":\"x\",\"files\":[{\"path\":\"a\",\"size\":-1,"
       "\"mtime_ns\":1,\"md5\":\"\"}],\"multipart\":[]}",
       "bad upload state: bad file entry"},
      {"{\"version\":1,\"target\":\"x\",\"files\":[],\"multipart\":[{\"path\":"
       "\"a\",\"size\":1,\"mtime_ns\":1,\"upload_id\":\"u\",\"part_size\":5,"
       "\"parts\":[{\"number\":0,\"etag\":\"e\"}]}]}",
       "bad upload state: bad part entry"},
      {"{\"version\":99999999999999999999}", "bad upload state: unknown version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [s, err] = ParseState(c.in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(StateTest, SavesByRenamingANewFileAndLoadsItBack) {
  test::TempDir dir("state");
  auto [none, err0] = LoadState(dir.Path());
  ASSERT_FALSE(err0) << err0.Text();
  EXPECT_TRUE(none.target.empty());

  ASSERT_FALSE(SaveState(dir.Path(), Sample()));
  struct stat st;
  EXPECT_NE(::stat(dir.File(kStateNewFile).c_str(), &st), 0);
  auto [back, err] = LoadState(dir.Path());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(StateText(back), StateText(Sample()));

  // Written straight over the state file, so LoadState can open it and passes on ParseState's
  // message, which names no path.
  ASSERT_TRUE(test::WriteFile(dir.File(kStateFile), "{\"ver"));
  auto [bad, badErr] = LoadState(dir.Path());
  EXPECT_EQ(badErr.Text(), "bad upload state: not a JSON object");
}

}  // namespace
}  // namespace drivlet::upload
