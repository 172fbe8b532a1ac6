// Gaps in a stream of records, as the tap reports them: frame ids or frame
// times that jump, and steering values that were old when their frame
// arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/events.pb.h"

namespace drivlet::tools {

// Watches one stream of records. One thread at a time (the tap's handler).
// It keeps only the previous record, so a stream of endless record sets
// costs nothing more; a new record set starts afresh.
class GapWatch {
 public:
  struct Limits {
    // Frame times further apart than this within a record set are a gap.
    std::chrono::nanoseconds maxFrameInterval;
    // A steering value whose frame reference is older than this when the
    // record's frame was taken is reported.
    std::chrono::nanoseconds maxSteeringAge;
  };

  explicit GapWatch(Limits limits) : limits(limits) {}

  // The reports for rec, one line each without a newline, such as
  // "record set 202401021304-1: frame id jumps from frame-3 to frame-6
  // (2 missing)". Ids from the bus are shown quoted with escapes unless
  // they are plain.
  std::vector<std::string> Check(const events::RecordMessage& rec);

 private:
  struct Previous {
    std::string recordSet;
    std::string frameId;
    std::optional<std::chrono::nanoseconds> createdAt;
  };

  Limits limits;
  std::optional<Previous> previous;
};

// The id as the tap prints it: bare when it has only letters, digits and
// - . _ :, quoted with escapes otherwise, so that bytes from the bus never
// reach the terminal raw.
std::string Printable(const std::string& id);

}  // namespace drivlet::tools
