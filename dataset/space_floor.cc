// The space floor's state and its lines.
#include "dataset/space_floor.h"

#include "dataset/status.h"

namespace drivlet::dataset {

// The count restarts at zero, and Allows and Full add the refused record themselves once this
// returns. The state changes even when there is no log to write to.
void SpaceFloor::Enter(const std::string& why) {
  low = true;
  lastLog = options.monotonic();
  sinceLog = 0;
  if (options.log != nullptr) {
    options.log->Log(log::Level::kWarning,
                     why + ": records are not written until it is back");
  }
}

void SpaceFloor::Full(int dirFd) {
  auto [free, err] = options.freeBytes(dirFd);
  if (!err) {
    freeBytes.store(free);
    freeKnown.store(true);
  }
  // Set even when the floor had already stopped writing, because Allows then also asks for
  // kFullMargin beyond the record's size.
  full = true;
  if (!low) {
    Enter(base::Sprintf("no space left on the device of %s", options.dir));
  }
  ++sinceLog;
}

bool SpaceFloor::Allows(int dirFd, std::uint64_t need) {
  auto [free, err] = options.freeBytes(dirFd);
  // Unknown space does not stop the writer; the write itself will tell.
  if (err) return true;
  freeBytes.store(free);
  freeKnown.store(true);
  const std::uint64_t floor = options.minFreeBytes;
  // After a full disk, a 3 MiB record needs 4 MiB free even if the floor is 0, so writing does not
  // restart for a few freed bytes.
  const bool isShort = free < floor || (full && free < need + kFullMargin);
  const auto now = options.monotonic();
  if (isShort && !low) {
    Enter(base::Sprintf("free space in %s is %s, below the floor of %s",
                        options.dir, FormatBytes(free), FormatBytes(floor)));
  } else if (isShort && now - lastLog >= kFloorReminder) {
    if (options.log != nullptr) {
      options.log->Log(
          log::Level::kWarning,
          base::Sprintf("free space in %s is still %s, below the %s: %d "
                        "records not written in the last minute",
                        options.dir, FormatBytes(free),
                        full ? "size of a record"
                             : "floor of " + FormatBytes(floor),
                        sinceLog + 1));
    }
    // The line above counted this record with its + 1, so the return skips the increment at the
    // end.
    lastLog = now;
    sinceLog = 0;
    return false;
  } else if (!isShort && low) {
    // Clearing both makes the next shortage log its first line again and be judged by the floor
    // alone.
    low = full = false;
    if (options.log != nullptr) {
      options.log->Infof(
          "free space in %s is %s, back above the floor of %s: writing "
          "records again",
          options.dir, FormatBytes(free), FormatBytes(floor));
    }
  }
  if (isShort) ++sinceLog;
  return !isShort;
}

}  // namespace drivlet::dataset
