// Test fixture: a record set's folder written the way the dataset writer
// writes it, with small real JPEG images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drivlet::review::testing {

struct FixtureRecord {
  std::uint64_t index;
  double seconds;  // received this long after the set's start
  double steering;
  bool withBytes = true;  // the line has image_bytes
};

// n records at rate per second from index 1, steering from -1 to 1.
std::vector<FixtureRecord> Steady(int n, double rate);

// A small real JPEG (width x height).
std::string TinyJpeg(int width = 64, int height = 48);

// Writes dir/name/: catalog.jsonl of records, images/NNNNNN.jpg for each
// (real JPEGs), and manifest.json: manifestTail after the four keys of the
// short form (",\"runs\":[...]..." or empty for the short form).
void WriteSet(const std::string& dir, const std::string& name,
              const std::vector<FixtureRecord>& records,
              const std::string& manifestTail = "");

// The catalog line of r in set name.
std::string CatalogLine(const std::string& name, const FixtureRecord& r,
                        std::size_t imageBytes);

}  // namespace drivlet::review::testing
