// What the dataset writer has done so far, and the ways it is shown: the
// status line on a terminal, the key=value progress line and the summary.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace drivlet::dataset {

// A snapshot of the writer's counters.
struct Stats {
  std::uint64_t sets = 0;         // record sets written to by this run
  std::uint64_t records = 0;      // records written (image and line)
  std::uint64_t bytes = 0;        // image bytes written
  std::uint64_t undecodable = 0;  // payloads that are not records
  std::uint64_t refused = 0;      // records whose set id is not a safe name
  std::uint64_t belowFloor = 0;   // records not written for want of space
  std::uint64_t failed = 0;       // records whose image could not be written
  std::uint64_t outages = 0;      // broker connections lost
  std::uint64_t freeBytes = 0;    // free space at the last check
  bool freeKnown = false;         // whether a check has succeeded yet
};

// "0 B", "999 B", "1.5 KiB", "20.0 MiB", "1.0 GiB".
std::string FormatBytes(std::uint64_t n);

// The terminal status line, without cursor control: "2 record sets, 80
// records, 19.9 records/s, 7.6 MiB written, 41.2 GiB free, 0 undecodable,
// 0 refused" (and ", N below the space floor", ", N failed", ", N outages"
// when not zero).
// rate is records per second over the last interval.
std::string StatusLine(const Stats& s, double rate);

// The fields of the key=value progress line, in key order.
std::vector<std::pair<std::string, std::string>> ProgressFields(const Stats& s,
                                                                double rate);

// The summary at exit: "dv-dataset: 2 record sets, 80 records, 7.6 MiB
// written in DIR; 0 undecodable, 0 refused" (and the other counts when not
// zero).
std::string SummaryLine(const Stats& s, const std::string& dir);

}  // namespace drivlet::dataset
