/*
 * Runs MakeThumbs on set folders in a temporary directory. WriteSet lays a set out, the test then
 * damages images or rewrites the catalog, ReadSet loads it, and the report and the thumbs folder
 * are checked. Images can be damaged before ReadSet because it never opens one.
 */
#include "review/thumbs.h"

#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "review/set_fixture.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::review {
namespace {

void SizeOf(const std::string& jpeg, int& width, int& height) {
  tjhandle h = tjInitDecompress();
  int subsamp, colorspace;
  // Zeroed first, so that bytes without a readable header give 0 x 0 and not stray values.
  width = height = 0;
  tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()),
                      jpeg.size(), &width, &height, &subsamp, &colorspace);
  tjDestroy(h);
}

// A small valid JPEG whose frame header claims width x height.
std::string Claiming(int width, int height) {
  std::string jpeg = testing::TinyJpeg(64, 48);
  const std::size_t sof = jpeg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  // After the two marker bytes come a two-byte length and one precision byte, so height starts at
  // offset 5 and width at 7, high byte first: 65500 is 0xffdc, stored as ff dc. The pixel data
  // stay those of a 64 x 48 image.
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xff);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

TEST(MakeThumbsTest, ScalesEachImageOnceAndListsTheBadOnes) {
  test::TempDir dir("thumbs");
  testing::WriteSet(dir.Path(), "s", testing::Steady(6, 10));
  test::WriteFile(dir.File("s/images/000001.jpg"), testing::TinyJpeg(640, 480));
  test::WriteFile(dir.File("s/images/000002.jpg"), testing::TinyJpeg(100, 80));
  test::WriteFile(dir.File("s/images/000003.jpg"), "not a JPEG");
  ::unlink(dir.File("s/images/000004.jpg").c_str());
  test::WriteFile(dir.File("s/images/000006.jpg"), Claiming(65500, 65500));
  auto [set, err] = ReadSet(dir.Path(), "s");
  ASSERT_FALSE(err);
  ThumbOptions options;
  options.threads = 2;
  ThumbReport report = MakeThumbs(set, options);
  EXPECT_EQ(report.made, 3u);
  EXPECT_EQ(report.kept, 0u);
  ASSERT_EQ(report.failed.size(), 3u);
  // Two threads may finish in either order; MakeThumbs sorts the list, which makes these positions
  // hold.
  EXPECT_EQ(report.failed[0].rfind("images/000003.jpg: ", 0), 0u);
  EXPECT_EQ(report.failed[1], "images/000004.jpg: No such file or directory");
  EXPECT_EQ(report.failed[2],
            "images/000006.jpg: image is 65500 x 65500 pixels, more than "
            "8192 on a side");

  // At 640 wide, 1/4 gives exactly 160 while 1/8 would give 80, below the minimum. At 100 wide the
  // target drops to 100, so full scale stays.
  const struct {
    const char* thumb;
    int width, height;
  } cases[] = {
      {"s/thumbs/000001.jpg", 160, 120},  // 1/4 of 640x480
      {"s/thumbs/000002.jpg", 100, 80},   // narrower than a thumbnail
      {"s/thumbs/000005.jpg", 64, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thumb);
    int w, h;
    SizeOf(test::ReadFile(dir.File(c.thumb)), w, h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
  // No hidden partial files are left behind.
  EXPECT_NE(::access(dir.File("s/thumbs/.000001.jpg." +
                              std::to_string(::getpid()) + ".new")
                         .c_str(),
                     F_OK),
            0);

  // Made once: a second run keeps them and tries only the missing ones.
  test::WriteFile(dir.File("s/thumbs/000005.jpg"), "kept as it is");
  // Thumbnails are matched by name, not content, so the text in 000005.jpg counts as kept. The
  // three failures are tried again.
  report = MakeThumbs(set, options);
  EXPECT_EQ(report.made, 0u);
  EXPECT_EQ(report.kept, 3u);
  EXPECT_EQ(report.failed.size(), 3u);
  EXPECT_EQ(test::ReadFile(dir.File("s/thumbs/000005.jpg")), "kept as it is");
}

TEST(MakeThumbsTest, NeverOpensAPathOutsideTheSetsImages) {
  test::TempDir dir("thumbs");
  testing::WriteSet(dir.Path(), "s", testing::Steady(1, 10));
  // A valid JPEG that ../secret.jpg reaches from the set folder, so a failed decode cannot be what
  // keeps it from being thumbnailed.
  test::WriteFile(dir.File("secret.jpg"), testing::TinyJpeg());
  test::WriteFile(dir.File("s/catalog.jsonl"),
                  "{\"index\":1,\"image\":\"../secret.jpg\",\"received_at\":"
                  "\"2027-01-02T10:00:00Z\"}\n");
  auto [set, err] = ReadSet(dir.Path(), "s");
  ASSERT_FALSE(err);
  const ThumbReport report = MakeThumbs(set, {});
  EXPECT_EQ(report.made, 0u);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0], "../secret.jpg: not an image file of the set");
  EXPECT_NE(::access(dir.File("s/thumbs/secret.jpg").c_str(), F_OK), 0);
}

TEST(MakeThumbsTest, AForeignPathIsReportedBesideTheThumbnailsMade) {
  test::TempDir dir("thumbs");
  testing::WriteSet(dir.Path(), "s", testing::Steady(2, 10));
  // One good record is left to do, so the failure noted before the threads start has to survive
  // into the final list. With only a foreign path MakeThumbs returns before starting any.
  test::WriteFile(dir.File("s/catalog.jsonl"),
                  "{\"index\":1,\"image\":\"../secret.jpg\",\"received_at\":"
                  "\"2027-01-02T10:00:00Z\"}\n"
                  "{\"index\":2,\"image\":\"images/000002.jpg\","
                  "\"received_at\":\"2027-01-02T10:00:01Z\"}\n");
  auto [set, err] = ReadSet(dir.Path(), "s");
  ASSERT_FALSE(err);
  const ThumbReport report = MakeThumbs(set, {});
  EXPECT_EQ(report.made, 1u);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0], "../secret.jpg: not an image file of the set");
}

}  // namespace
}  // namespace drivlet::review
