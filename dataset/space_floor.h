// The writer's space floor: whether a record may be written for the free
// space left, and the few lines that say when writing stops and starts
// again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "log/levelled.h"

namespace drivlet::dataset {

// How long the space floor's reminder waits while space stays short.
inline constexpr std::chrono::minutes kFloorReminder{1};

// After a write failed for want of space, a record is tried again only
// when this much more than its size is free.
inline constexpr std::uint64_t kFullMargin = std::uint64_t{1} << 20;

// Allows and Full run on the writer's thread; the counters on any.
class SpaceFloor {
 public:
  struct Options {
    std::string dir;  // for the lines
    std::uint64_t minFreeBytes = 0;
    std::function<base::Result<std::uint64_t>(int dirFd)> freeBytes;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    log::LevelledLog* log = nullptr;  // borrowed; may be null
  };
  explicit SpaceFloor(Options options) : options(std::move(options)) {}

  // Whether a record of need bytes may be written into dirFd now. The
  // first refusal logs one line, later ones one a minute, and the first
  // allowance after them one more.
  bool Allows(int dirFd, std::uint64_t need);

  // A write into dirFd failed with ENOSPC: records wait until the space
  // is back (Allows tells), with the same lines.
  void Full(int dirFd);

  std::uint64_t FreeBytes() const { return freeBytes.load(); }
  bool FreeKnown() const { return freeKnown.load(); }

 private:
  void Enter(const std::string& why);

  const Options options;
  bool low = false;   // writing stopped
  bool full = false;  // by ENOSPC rather than the floor
  std::chrono::steady_clock::time_point lastLog;
  std::uint64_t sinceLog = 0;  // records not written since the last line
  std::atomic<std::uint64_t> freeBytes{0};
  std::atomic<bool> freeKnown{false};
};

}  // namespace drivlet::dataset
