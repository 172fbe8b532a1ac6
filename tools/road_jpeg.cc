// Drawing the road: sky above the horizon, grass below, and a road whose
// centre bends with the steering, more so far ahead than near the car.
#include "tools/road_jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace drivlet::tools {
namespace {

struct Rgb {
  int r, g, b;
};

unsigned char Clamp(int v) {
  return static_cast<unsigned char>(std::clamp(v, 0, 255));
}

}  // namespace

std::string RoadJpeg(const RoadPicture& p) {
  if (p.width < 1 || p.height < 1 || p.width > 8192 || p.height > 8192) {
    return "";
  }
  const int w = p.width, h = p.height;
  const int horizon = h * 2 / 5;
  const double steer = std::clamp(p.steering, -1.0, 1.0);
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  std::uint64_t x = p.frameNo * 0x9E3779B97F4A7C15ull + 12345;
  auto noise = [&x, &p] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return p.grain > 0 ? static_cast<int>(x % (2 * p.grain + 1)) - p.grain : 0;
  };
  for (int y = 0; y < h; ++y) {
    unsigned char* row = px.data() + static_cast<std::size_t>(y) * w * 3;
    Rgb base;
    double centre = w / 2.0, half = 0, z = 0;
    if (y < horizon) {
      const int t = horizon > 0 ? y * 80 / horizon : 0;
      base = {90 + t, 140 + t / 2, 220};
    } else {
      // z: 0 at the horizon, 1 at the bottom edge.
      z = static_cast<double>(y - horizon + 1) / (h - horizon);
      const double far = 1 - z;
      centre = w / 2.0 + steer * far * far * w * 0.9;
      half = w * (0.02 + 0.45 * z);
      base = {60 + static_cast<int>(40 * z), 130 + static_cast<int>(30 * z),
              50};
    }
    // Lane marks: dashes that come nearer as the frames go on.
    const double depth = z > 0 ? 1 / (z + 0.05) : 0;
    const bool dash =
        std::fmod(depth * 2 + static_cast<double>(p.frameNo) * 0.35, 2.0) < 1.0;
    for (int i = 0; i < w; ++i) {
      Rgb c = base;
      int n = noise();
      if (y >= horizon) {
        const double d = std::fabs(i + 0.5 - centre);
        if (d < half) {
          c = {95, 95, 100};
          n /= 2;
          const double edge = half * 0.06 + 0.5;
          if (d > half - edge) c = {235, 235, 235};
          if (dash && d < std::max(0.6, half * 0.025)) c = {240, 210, 60};
        }
      }
      row[i * 3] = Clamp(c.r + n);
      row[i * 3 + 1] = Clamp(c.g + n);
      row[i * 3 + 2] = Clamp(c.b + n);
    }
  }
  tjhandle encoder = tjInitCompress();
  if (!encoder) return "";
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(encoder, px.data(), w, 0, h, TJPF_RGB, &out, &size,
                  TJSAMP_420, std::clamp(p.quality, 1, 100), TJFLAG_FASTDCT);
  std::string jpeg;
  if (rc == 0) jpeg.assign(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(encoder);
  return jpeg;
}

}  // namespace drivlet::tools
