/*
 * Renders road pictures, decodes them with TurboJPEG and checks where the grey road lies in one
 * row of pixels. Decode turns the JPEG into packed RGB, and RoadCentre reduces a row to a mean
 * column that is compared with the middle of the picture.
 */
#include "tools/road_jpeg.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::tools {
namespace {

// An empty rgb marks a failed decode; width and height may be set even so, as the header is read
// first.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

Decoded Decode(const std::string& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int subsamp, colorspace;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, src, jpeg.size(), &d.width, &d.height, &subsamp,
                          &colorspace) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    if (tjDecompress2(h, src, jpeg.size(), d.rgb.data(), d.width, 0, d.height,
                      TJPF_RGB, 0) != 0) {
      d.rgb.clear();
    }
  }
  tjDestroy(h);
  return d;
}

// The mean column of the grey road surface in row y.
double RoadCentre(const Decoded& d, int y) {
  double sum = 0;
  int n = 0;
  for (int x = 0; x < d.width; ++x) {
    const unsigned char* p =
        &d.rgb[(static_cast<std::size_t>(y) * d.width + x) * 3];
    // Grey means channels less than 20 apart with red in 71..129: (100, 105, 98) counts, (40, 160,
    // 40) does not.
    if (std::abs(p[0] - p[2]) < 20 && p[0] > 70 && p[0] < 130 &&
        std::abs(p[1] - p[0]) < 20) {
      sum += x;
      ++n;
    }
  }
  // No grey pixel gives -1, which no real mean can be, so the caller can tell it from column 0.
  return n ? sum / n : -1;
}

TEST(RoadJpegTest, DecodesAtItsSizeAndBendsWithTheSteering) {
  const struct {
    double steering;
    int side;  // where the road lies ahead: -1 left, 0 middle, 1 right
  } cases[] = {{-0.8, -1}, {0, 0}, {0.8, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steering);
    RoadPicture p;
    p.width = 320;
    p.height = 240;
    p.steering = c.steering;
    const Decoded d = Decode(RoadJpeg(p));
    ASSERT_EQ(d.width, 320);
    ASSERT_EQ(d.height, 240);
    ASSERT_FALSE(d.rgb.empty());
    // A row a little below the horizon: far ahead, where the bend shows.
    const double centre = RoadCentre(d, 240 * 2 / 5 + 20);
    ASSERT_GE(centre, 0);
    // The middle column is 160, so left means below 120, straight 150 to 170, and right above 200.
    if (c.side < 0) {
      EXPECT_LT(centre, 160 - 40);
    } else if (c.side == 0) {
      EXPECT_NEAR(centre, 160, 10);
    } else {
      EXPECT_GT(centre, 160 + 40);
    }
  }
}

TEST(RoadJpegTest, RefusesSizesTheCodecCannotTake) {
  // Only the width is changed, so the refusal comes from it and not from the height.
  RoadPicture p;
  p.width = 0;
  EXPECT_EQ(RoadJpeg(p), "");
  p.width = 9000;
  EXPECT_EQ(RoadJpeg(p), "");
}

}  // namespace
}  // namespace drivlet::tools
