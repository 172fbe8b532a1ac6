// A synthetic camera picture for the demo and the benchmarks: a road seen
// from the car, curving the way the steering value says, as a real JPEG.
#pragma once

#include <cstdint>
#include <string>

namespace drivlet::tools {

struct RoadPicture {
  int width = 320;
  int height = 240;
  int quality = 85;           // JPEG quality, 1 to 100
  double steering = 0;        // -1 (full left) to 1 (full right)
  std::uint64_t frameNo = 0;  // moves the lane marks and the grain
  int grain = 6;  // noise amplitude on the grass and sky; more gives larger
                  // files
};

// The picture as JPEG bytes (baseline, 4:2:0); empty if libjpeg-turbo
// fails, which only a width or height outside 1 to 8192 makes it do.
std::string RoadJpeg(const RoadPicture& p);

}  // namespace drivlet::tools
