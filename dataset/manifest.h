// A record set's manifest: what its catalog holds, its runs, what was lost
// and how old the steering was; its text and its reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drivlet::dataset {

// Why a run starts.
inline constexpr char kFirstRecord[] = "first record";
inline constexpr char kWriterRestart[] = "writer restart";
inline constexpr char kReconnection[] = "reconnection";
inline constexpr char kRepeatedFrame[] = "repeated frame";

// A stretch of the catalog recorded without a break.
struct Run {
  std::uint64_t firstIndex = 0, lastIndex = 0;
  std::string firstReceivedAt, lastReceivedAt;  // RFC 3339
  std::string reason;                           // one of the four above
};

// Records of the set not kept, by cause.
struct RefusedCounts {
  std::uint64_t undecodable = 0, unsafeName = 0, belowFloor = 0,
                writeFailed = 0;
};

struct Gap {
  std::uint64_t afterIndex = 0;  // the record before the gap
  double ms = 0;
};

// The broker connection lost and, unless restoredAt is empty, back.
struct Outage {
  std::string lostAt, cause, restoredAt;
};

// The most gaps the manifest lists (the count covers them all).
inline constexpr std::size_t kMaxListedGaps = 100;

struct Manifest {
  std::uint64_t count = 0;  // lines in the catalog
  std::string firstReceivedAt, lastReceivedAt;  // empty while count is 0
  std::vector<Run> runs;
  RefusedCounts refused;
  std::uint64_t gapCount = 0;
  std::optional<Gap> longestGap;
  std::vector<Gap> gaps;  // the first kMaxListedGaps, by index
  std::optional<double> ageP50, ageP99, ageMax;  // steering age, ms
  std::vector<Outage> outages;
};

// manifest.json's text: one line of the keys of the format, in order, and
// a newline.
std::string ManifestText(const Manifest& m);

// Reads a manifest's text; one of only the first four keys (an older
// writer's) gives empty runs, counts and lists. Nothing for a text that is
// not a manifest.
std::optional<Manifest> ParseManifest(std::string_view text);

}  // namespace drivlet::dataset
