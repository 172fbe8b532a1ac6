// What a record set's manifest tells of its records beyond their count:
// runs, gaps and steering age, kept as records come, in little memory a
// record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/manifest.h"

namespace drivlet::dataset {

// One record as the history sees it.
struct HistoryEntry {
  std::uint64_t index = 0;
  std::string_view receivedAt;  // RFC 3339
  std::optional<std::int64_t> receivedNs, createdNs;  // since the epoch
  std::uint64_t frameKey = 0;   // FrameKey of its frame; 0 for none
  std::optional<double> steeringAgeMs;
};

// A key for a frame reference, never 0; 0 when id is empty (no reference).
std::uint64_t FrameKey(std::string_view name, std::string_view id);

// Not thread-safe: its writer guards it.
class SetHistory {
 public:
  // Adds e, the set's next line. A run starts with reason when it is not
  // null, else at the first entry (kFirstRecord) and at a frame reference
  // the current recording already holds (kRepeatedFrame). Returns the
  // reason of the run it started, or null.
  //
  // A recording is what lies from the first entry, or from the last run
  // started by a repeated frame, to here: a writer restart or a
  // reconnection goes on with the same recording, so its frames still
  // count. A repeated frame starts a recording of its own frames, so a
  // second recording under one id is one new run, not one per frame it
  // shares with the first, and a third is a third run. The records carry
  // nothing that names their recording, so a frame reference repeating
  // within what the recorder sent as one recording (a feed that restarts
  // its counter) is taken for a new recording too: either way the frame
  // intervals across it mean nothing.
  const char* Add(const HistoryEntry& e, const char* reason);

  std::uint64_t Count() const { return count; }

  // Sets m's count, received times, runs, gaps and steering age.
  void Fill(Manifest& m) const;

 private:
  struct Interval {
    float ms;
    std::uint32_t afterIndex;  // low 32 bits; the run's first index adds back
  };
  struct RunState {
    Run run;
    std::vector<Interval> intervals;
    std::optional<std::int64_t> lastReceivedNs, lastCreatedNs;
  };
  bool Seen(std::uint64_t key);  // then adds key
  void Forget();                 // the current recording's frames

  std::uint64_t count = 0;
  std::string firstReceivedAt;
  std::vector<RunState> runs;
  std::vector<float> ages;
  // The current recording's frame keys, open addressing, 0 = free.
  std::vector<std::uint64_t> frames;
  std::size_t nFrames = 0;
};

}  // namespace drivlet::dataset
