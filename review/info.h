// The figures of a record set that `dv-dataset info` prints and the review
// pages show: one block of text a person reads at a glance, or JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "review/set_data.h"

namespace drivlet::review {

inline constexpr std::size_t kHistogramBins = 20;  // over -1..1

struct Figures {
  std::uint64_t records = 0;
  std::uint64_t excludedRecords = 0;
  double durationS = 0;  // first to last record received
  std::optional<double> medianFps, achievedFps;
  std::uint64_t imageBytes = 0;  // of the records whose size is known
  std::uint64_t sizesKnown = 0;  // records whose image size is known
  std::uint64_t diskBytes = 0;   // images, catalog and manifest
  std::optional<double> longestGapMs;
  std::uint64_t longestGapAfter = 0;
  std::optional<double> steeringMin, steeringMax, steeringMean;
  std::array<std::uint64_t, kHistogramBins> histogram{};
};

// The figures of set. Image sizes come from the catalog's image_bytes;
// for older lines without it, from the file's size (its metadata only:
// images are never read).
Figures ComputeFigures(const SetData& set);

// The info blocks of sets, then a total line.
std::string InfoText(const std::vector<SetData>& sets,
                     const std::vector<Figures>& figures);

// The same as one JSON document: {"sets":[...],"total":{...}}.
std::string InfoJson(const std::vector<SetData>& sets,
                     const std::vector<Figures>& figures);

// One set's object of InfoJson.
std::string SetJson(const SetData& set, const Figures& f);

// "undecodable 0, unsafe_name 0, below_floor 1, write_failed 0".
std::string RefusedText(const dataset::RefusedCounts& r);

// A size for people: "512 B", "1.5 kB", "98.3 MB", "2.10 GB" (powers of
// 1000).
std::string HumanBytes(std::uint64_t n);

// A number with at most decimals digits after the point, trailing zeros
// dropped: Number(2.50, 3) is "2.5".
std::string Number(double v, int decimals);

}  // namespace drivlet::review
