/*
 * Checks the manifest's text against a literal, its reading against its writing, and the reader's
 * tolerance for a shorter manifest. The round trip writes a filled manifest, parses it and writes
 * it again, so a field dropped on either side shows up as a difference between the two texts.
 */
#include "dataset/manifest.h"

#include <string>

#include <gtest/gtest.h>

namespace drivlet::dataset {
namespace {

TEST(ManifestTextTest, EmptyHasEveryKeyInOrderWithNulls) {
  // The whole line is compared, so a renamed, moved or added key fails here, as does a change to
  // the catalog's own keys.
  EXPECT_EQ(
      ManifestText({}),
      "{\"keys\":[\"index\",\"image\",\"steering\",\"confidence\","
      "\"frame_name\",\"frame_id\",\"created_at\",\"steering_frame_id\","
      "\"record_set\",\"received_at\",\"image_bytes\"],\"count\":0,"
      "\"first_received_at\":null,\"last_received_at\":null,\"runs\":[],"
      "\"refused\":{\"undecodable\":0,\"unsafe_name\":0,\"below_floor\":0,"
      "\"write_failed\":0},\"gaps\":{\"count\":0,\"longest_ms\":null,"
      "\"longest_after_index\":null,\"list\":[]},"
      "\"steering_age_ms\":{\"p50\":null,\"p99\":null,\"max\":null},"
      "\"outages\":[]}\n");
}

TEST(ManifestTextTest, ReadsBackWhatItWrites) {
  Manifest m;
  m.count = 60;
  m.firstReceivedAt = "2026-12-31T00:00:01.000000000Z";
  m.lastReceivedAt = "2026-12-31T00:00:03.000000000Z";
  m.runs = {{1, 30, m.firstReceivedAt, "2026-12-31T00:00:02.000000000Z",
             kFirstRecord},
            {31, 60, "2026-12-31T00:00:02.500000000Z", m.lastReceivedAt,
             kRepeatedFrame}};
  m.refused = {1, 2, 3, 4};
  m.gapCount = 2;
  m.longestGap = Gap{17, 1234.5};
  m.gaps = {{5, 100.25}, {17, 1234.5}};
  m.ageP50 = 12;
  m.ageP99 = 40.5;
  m.ageMax = 51.125;
  m.outages = {{"2026-12-31T00:00:02.000000000Z", "connection reset", ""}};
  const std::string text = ManifestText(m);
  // Whole milliseconds keep a decimal: 12 is written as 12.0, while 51.125 keeps its three places.
  EXPECT_NE(text.find("\"steering_age_ms\":{\"p50\":12.0,\"p99\":40.5,"
                      "\"max\":51.125}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"restored_at\":null"), std::string::npos) << text;
  const std::optional<Manifest> back = ParseManifest(text);
  ASSERT_TRUE(back);
  // Comparing texts covers the fields without an equality operator on Manifest.
  EXPECT_EQ(ManifestText(*back), text);
}

TEST(ManifestTextTest, AnOlderManifestReadsAndOtherTextDoesNot) {
  const auto old = ParseManifest(
      "{\"keys\":[\"index\"],\"count\":3,\"first_received_at\":"
      "\"2026-12-31T00:00:01.000000000Z\",\"last_received_at\":"
      "\"2026-12-31T00:00:02.000000000Z\"}\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->count, 3u);
  EXPECT_TRUE(old->runs.empty());
  EXPECT_EQ(old->refused.writeFailed, 0u);
  // The first two are not complete JSON and the third is not an object. The last two are objects,
  // but one count is negative and the other is missing.
  for (const char* bad : {"", "{", "[]", "{\"count\":-1}", "{\"keys\":[]}"}) {
    EXPECT_FALSE(ParseManifest(bad)) << bad;
  }
}

}  // namespace
}  // namespace drivlet::dataset
