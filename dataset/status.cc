// Status, progress and summary texts.
#include "dataset/status.h"

#include <algorithm>
#include <cstdio>

namespace drivlet::dataset {
namespace {

// Rounds rather than cuts, so 19.96 becomes "20.0". Text beyond 31 characters would be truncated
// by snprintf.
std::string Fixed1(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Only exactly 1 takes the singular, so zero reads "0 records".
std::string Count(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ", N below the space floor, N failed, N outages" for the counts that are
// not zero.
std::string Troubles(const Stats& s) {
  // Each part brings its own leading comma, so callers append the result directly and an empty one
  // leaves no trace.
  std::string out;
  if (s.belowFloor > 0) {
    out += ", " + std::to_string(s.belowFloor) + " below the space floor";
  }
  if (s.failed > 0) out += ", " + std::to_string(s.failed) + " failed";
  if (s.outages > 0) out += ", " + Count(s.outages, "outage", "outages");
  return out;
}

}  // namespace

// The unit is chosen before rounding: 8000000 is divided twice to 7.63 and gives "7.6 MiB", while
// one byte less than 1 GiB stays in MiB and rounds up to "1024.0 MiB".
std::string FormatBytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB",
                                       "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  // The second condition keeps unit inside the table, whose last entry is EiB.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return Fixed1(v) + " " + kUnits[unit];
}

// A negative rate is shown as 0.0, and free space as "?" until a check has succeeded.
std::string StatusLine(const Stats& s, double rate) {
  return Count(s.sets, "record set", "record sets") + ", " +
         Count(s.records, "record", "records") + ", " +
         Fixed1(std::max(rate, 0.0)) + " records/s, " + FormatBytes(s.bytes) +
         " written, " + (s.freeKnown ? FormatBytes(s.freeBytes) : "?") +
         " free, " + std::to_string(s.undecodable) + " undecodable, " +
         std::to_string(s.refused) + " refused" + Troubles(s);
}

// Unlike the status line, zero counts are kept, so the set of keys is constant. An unknown
// free_bytes is left empty, which tells it from a disk with 0 bytes free. Nothing sorts the
// fields: a new key has to be put in its place by hand.
std::vector<std::pair<std::string, std::string>> ProgressFields(const Stats& s,
                                                                double rate) {
  return {
      {"below_floor", std::to_string(s.belowFloor)},
      {"bytes", std::to_string(s.bytes)},
      {"failed", std::to_string(s.failed)},
      {"free_bytes", s.freeKnown ? std::to_string(s.freeBytes) : ""},
      {"outages", std::to_string(s.outages)},
      {"rate", Fixed1(std::max(rate, 0.0))},
      {"record_sets", std::to_string(s.sets)},
      {"records", std::to_string(s.records)},
      {"refused", std::to_string(s.refused)},
      {"undecodable", std::to_string(s.undecodable)},
  };
}

std::string SummaryLine(const Stats& s, const std::string& dir) {
  return "dv-dataset: " + Count(s.sets, "record set", "record sets") + ", " +
         Count(s.records, "record", "records") + ", " + FormatBytes(s.bytes) +
         " written in " + dir + "; " + std::to_string(s.undecodable) +
         " undecodable, " + std::to_string(s.refused) + " refused" +
         Troubles(s);
}

}  // namespace drivlet::dataset
