// The info figures, as text and as JSON.
#include "review/info.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "dataset/json.h"

namespace drivlet::review {
namespace {

// Gives the JSON word null for a missing value, and through Number also for one that is not
// finite.
std::string Opt(const std::optional<double>& v, int decimals) {
  return v ? Number(*v, decimals) : "null";
}

std::string Quoted(const std::string& s) {
  std::string out;
  dataset::AppendJsonString(out, s);
  return out;
}

// Bars of the eight heights, one per bin, scaled to the fullest.
std::string Sparkline(const std::array<std::uint64_t, kHistogramBins>& h) {
  static const char* const kBars[] = {" ",      "\u2581", "\u2582",
                                      "\u2583", "\u2584", "\u2585",
                                      "\u2586", "\u2587", "\u2588"};
  // The fullest bin sets the scale, so the bars show the shape of one set and cannot be compared
  // between sets.
  const std::uint64_t top = *std::max_element(h.begin(), h.end());
  std::string out;
  for (std::uint64_t n : h) {
    int level = 0;
    if (n > 0 && top > 0) {
      // Adding top / 2 rounds to the nearest step, and the 1 in front keeps a bin with few records
      // visible. With top 100, a bin of 1 gives 1 + 57 / 100 = 1, a bin of 50 gives 1 + 400 / 100
      // = 5 and the fullest gives 8.
      level = 1 + static_cast<int>((n * 7 + top / 2) / top);
      level = std::min(level, 8);
    }
    out += kBars[level];
  }
  return out;
}

// A range of one record is written as a single number, "7" and not "7-7".
std::string Range(std::uint64_t first, std::uint64_t last) {
  return first == last ? std::to_string(first)
                       : std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

// Writes v with at most the given decimals and no trailing zeros: with two decimals 2.5 stays
// "2.5" and 3 becomes "3". A value that is not finite becomes null, as JSON has no way to write
// it.
std::string Number(double v, int decimals) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  // Zeros are stripped only behind a decimal point; without this test 100 with no decimals would
  // become "1".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative value can round to zero: -0.001 with two decimals is "-0.00", stripped to
  // "-0".
  if (s == "-0") s = "0";
  return s;
}

std::string RefusedText(const dataset::RefusedCounts& r) {
  return "undecodable " + std::to_string(r.undecodable) + ", unsafe_name " +
         std::to_string(r.unsafeName) + ", below_floor " +
         std::to_string(r.belowFloor) + ", write_failed " +
         std::to_string(r.writeFailed);
}

// Units step by 1000, not 1024. Values below 10 get two decimals and larger ones one, so 1500
// gives "1.50 kB" and 12345 gives "12.3 kB".
std::string HumanBytes(std::uint64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n);
  // u starts before the first unit because the first division moves it to kB. n is at least 1000
  // here, so the loop runs at least once and u is a valid index afterwards; the bound of 4 stops
  // it at PB.
  int u = -1;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : "%.1f %s", v, kUnits[u]);
  return buf;
}

// Derives the figures of one set from its records, exclusions and gaps. The records must be in
// order of time, as the duration and the intervals are differences between neighbours or the two
// ends.
Figures ComputeFigures(const SetData& set) {
  Figures f;
  const auto& recs = set.records;
  f.records = recs.size();
  double sum = 0;
  std::uint64_t steered = 0;
  for (const Record& r : recs) {
    // Excluded records are counted here but not skipped, so they remain part of the sizes, the
    // steering figures and the times.
    if (IsExcluded(set.exclusions, r.index)) ++f.excludedRecords;
    std::int64_t bytes = r.imageBytes;
    // A negative size means the record does not carry one, so the image file is asked. If that
    // fails too, bytes stays negative and the record is left out of both imageBytes and
    // sizesKnown.
    if (bytes < 0) {
      struct stat st;
      const std::string path = set.dir + "/" + r.image;
      if (::stat(path.c_str(), &st) == 0) bytes = st.st_size;
    }
    if (bytes >= 0) {
      f.imageBytes += static_cast<std::uint64_t>(bytes);
      ++f.sizesKnown;
    }
    // A single NaN would spoil the sum and the mean, so such values are passed over like missing
    // ones.
    if (r.steering && std::isfinite(*r.steering)) {
      const double s = *r.steering;
      // value_or(s) lets the first steering value start both extremes. They use the value as
      // recorded, while the histogram below clamps it.
      f.steeringMin = std::min(f.steeringMin.value_or(s), s);
      f.steeringMax = std::max(f.steeringMax.value_or(s), s);
      sum += s;
      ++steered;
      // Maps -1..1 onto 0..kHistogramBins, so 0 falls at the middle. A value of exactly 1 gives
      // kHistogramBins, one past the end, and the min puts it in the last bin.
      const double pos = (std::clamp(s, -1.0, 1.0) + 1) / 2 * kHistogramBins;
      f.histogram[std::min(static_cast<std::size_t>(pos),
                           kHistogramBins - 1)]++;
    }
  }
  // The mean is over the records that have steering, not over all of them, and stays unset when
  // there are none.
  if (steered > 0) f.steeringMean = sum / static_cast<double>(steered);
  f.diskBytes = f.imageBytes + set.catalogBytes;
  // One record has no interval, so the duration keeps its default and both rates stay unset.
  if (recs.size() >= 2) {
    f.durationS = recs.back().receivedAt - recs.front().receivedAt;
    std::vector<double> intervals;
    for (std::size_t i = 1; i < recs.size(); ++i) {
      intervals.push_back(recs[i].receivedAt - recs[i - 1].receivedAt);
    }
    // Only the middle element has to be in its place, so a full sort is not needed. With an even
    // number of intervals this takes the upper of the two middle ones: of four, the third
    // smallest.
    std::nth_element(intervals.begin(),
                     intervals.begin() + intervals.size() / 2, intervals.end());
    const double median = intervals[intervals.size() / 2];
    // Equal timestamps can make the median zero, and the rate is then left unset instead of
    // dividing by it.
    if (median > 0) f.medianFps = 1 / median;
    if (f.durationS > 0) {
      // Counts intervals, not records: 41 records over 2 s are 40 intervals, so 20 per second.
      f.achievedFps = static_cast<double>(recs.size() - 1) / f.durationS;
    }
  }
  for (const Gap& g : set.gaps) {
    // The strict comparison keeps the earliest of several equally long gaps.
    if (!f.longestGapMs || g.ms > *f.longestGapMs) {
      f.longestGapMs = g.ms;
      f.longestGapAfter = g.afterIndex;
    }
  }
  return f;
}

// figures[k] must be the result of ComputeFigures for sets[k], since the two lists are walked by
// one index. The totals are summed on the way and written as the last line.
std::string InfoText(const std::vector<SetData>& sets,
                     const std::vector<Figures>& figures) {
  std::string out;
  std::uint64_t records = 0, excluded = 0, bytes = 0;
  double seconds = 0;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const SetData& set = sets[k];
    const Figures& f = figures[k];
    records += f.records;
    excluded += f.excludedRecords;
    bytes += f.diskBytes;
    seconds += f.durationS;
    out += "set " + set.name + "\n";
    out += "  records       " + std::to_string(f.records);
    if (f.excludedRecords) {
      out += " (" + std::to_string(f.excludedRecords) + " excluded)";
    }
    out += "\n";
    // front and back need at least one record, so an empty set gets no duration line.
    if (!set.records.empty()) {
      out += "  duration      " + Number(f.durationS, 2) + " s, " +
             set.records.front().receivedAtText + " to " +
             set.records.back().receivedAtText + "\n";
    }
    out += "  frame rate    " +
           (f.medianFps ? Number(*f.medianFps, 1) + "/s median, " : "") +
           (f.achievedFps ? Number(*f.achievedFps, 1) + "/s achieved"
                          : std::string("unknown")) +
           "\n";
    out += "  size          " + HumanBytes(f.diskBytes);
    // Images whose size could not be found are reported as missing, and the size shown covers the
    // others.
    if (f.sizesKnown < f.records) {
      out +=
          " (" + std::to_string(f.records - f.sizesKnown) + " images missing)";
    }
    out += "\n";
    out += "  runs          " + std::to_string(set.runs.size());
    // Lists at most eight runs to keep the line short; the count before them is of all runs, and
    // the dots below tell that some were left out.
    for (std::size_t i = 0; i < set.runs.size() && i < 8; ++i) {
      const Run& r = set.runs[i];
      out += (i ? ", " : ": ") + Range(r.firstIndex, r.lastIndex) +
             (r.reason.empty() ? "" : " " + r.reason);
    }
    if (set.runs.size() > 8) out += ", ...";
    out += "\n";
    out += "  gaps          " + std::to_string(set.gapCount);
    if (f.longestGapMs) {
      out += ", longest " + Number(*f.longestGapMs, 1) + " ms after #" +
             std::to_string(f.longestGapAfter);
    }
    if (!set.gapsFromManifest) out += " (from the catalog's times)";
    out += "\n";
    // The mean is set exactly when minimum and maximum are, as all three come from the same
    // records, so one test covers the three values read below.
    if (f.steeringMean) {
      out += "  steering      min " + Number(*f.steeringMin, 3) + ", max " +
             Number(*f.steeringMax, 3) + ", mean " +
             Number(*f.steeringMean, 3) + "\n";
      out += "                -1 [" + Sparkline(f.histogram) + "] +1\n";
    } else {
      out += "  steering      none\n";
    }
    out += "  steering age  ";
    // The median decides whether the line has figures. The other two go through Opt, so one
    // missing beside it shows as null.
    if (set.steeringAgeP50) {
      out += "p50 " + Opt(set.steeringAgeP50, 1) + " ms, p99 " +
             Opt(set.steeringAgeP99, 1) + " ms, max " +
             Opt(set.steeringAgeMax, 1) + " ms\n";
    } else {
      out += "unknown\n";
    }
    out += "  refused       ";
    if (set.refused) {
      out += RefusedText(*set.refused) + "\n";
    } else {
      out += "unknown\n";
    }
    if (!set.outages.empty()) {
      out += "  outages       " + std::to_string(set.outages.size()) + "\n";
    }
    out += "  exclusions    ";
    if (set.exclusions.empty()) out += "none";
    for (std::size_t i = 0; i < set.exclusions.size(); ++i) {
      const Exclusion& e = set.exclusions[i];
      // The reason is typed by people and shown on a terminal.
      out +=
          (i ? ", " : "") + Range(e.first, e.last) +
          (e.reason.empty() ? ""
                            : " (" + base::EscapeUnprintable(e.reason) + ")");
    }
    out += "\n";
  }
  // The time is the sum of the sets' own durations, so pauses between sets are not in it.
  out += "total: " + std::to_string(sets.size()) +
         (sets.size() == 1 ? " set, " : " sets, ") + std::to_string(records) +
         " records";
  if (excluded) out += " (" + std::to_string(excluded) + " excluded)";
  out += ", " + Number(seconds, 1) + " s, " + HumanBytes(bytes) + "\n";
  return out;
}

// Writes one set as a JSON object. An empty set keeps the same keys, with null or an empty list
// where there is nothing to tell, so a reader need not test whether a key exists.
std::string SetJson(const SetData& set, const Figures& f) {
  std::string o = "{\"name\":" + Quoted(set.name);
  o += ",\"records\":" + std::to_string(f.records);
  o += ",\"excluded_records\":" + std::to_string(f.excludedRecords);
  o += ",\"duration_s\":" + Number(f.durationS, 3);
  o += ",\"first_received_at\":" +
       (set.records.empty() ? "null"
                            : Quoted(set.records.front().receivedAtText));
  o += ",\"last_received_at\":" +
       (set.records.empty() ? "null"
                            : Quoted(set.records.back().receivedAtText));
  o += ",\"frame_rate\":{\"median\":" + Opt(f.medianFps, 2) +
       ",\"achieved\":" + Opt(f.achievedFps, 2) + "}";
  o += ",\"bytes\":{\"images\":" + std::to_string(f.imageBytes) +
       ",\"images_known\":" + std::to_string(f.sizesKnown) +
       ",\"total\":" + std::to_string(f.diskBytes) + "}";
  o += ",\"runs\":[";
  for (std::size_t i = 0; i < set.runs.size(); ++i) {
    const Run& r = set.runs[i];
    // The std::string is needed because two C string pointers cannot be added with +; it makes the
    // rest of the chain string concatenation.
    o += (i ? ",{" : "{") + std::string("\"first_index\":") +
         std::to_string(r.firstIndex) +
         ",\"last_index\":" + std::to_string(r.lastIndex) +
         ",\"reason\":" + Quoted(r.reason) + "}";
  }
  // count is the set's own gapCount and not the length of the list written below. The index of the
  // longest gap is null without such a gap, so that its default is not read as a record.
  o += "],\"gaps\":{\"count\":" + std::to_string(set.gapCount) +
       ",\"longest_ms\":" + Opt(f.longestGapMs, 1) +
       ",\"longest_after_index\":" +
       (f.longestGapMs ? std::to_string(f.longestGapAfter) : "null") +
       ",\"from_manifest\":" + (set.gapsFromManifest ? "true" : "false") +
       ",\"list\":[";
  for (std::size_t i = 0; i < set.gaps.size(); ++i) {
    o += (i ? ",{" : "{") + std::string("\"after_index\":") +
         std::to_string(set.gaps[i].afterIndex) +
         ",\"ms\":" + Number(set.gaps[i].ms, 1) + "}";
  }
  o += "]},\"steering\":{\"min\":" + Opt(f.steeringMin, 4) +
       ",\"max\":" + Opt(f.steeringMax, 4) +
       ",\"mean\":" + Opt(f.steeringMean, 4) + ",\"histogram\":[";
  for (std::size_t i = 0; i < kHistogramBins; ++i) {
    o += (i ? "," : "") + std::to_string(f.histogram[i]);
  }
  o += "]},\"steering_age_ms\":{\"p50\":" + Opt(set.steeringAgeP50, 1) +
       ",\"p99\":" + Opt(set.steeringAgeP99, 1) +
       ",\"max\":" + Opt(set.steeringAgeMax, 1) + "}";
  o += ",\"refused\":";
  // null means the counts are not known, which differs from an object of zeros, where they are
  // known and nothing was refused.
  if (set.refused) {
    const dataset::RefusedCounts& r = *set.refused;
    o += "{\"undecodable\":" + std::to_string(r.undecodable) +
         ",\"unsafe_name\":" + std::to_string(r.unsafeName) +
         ",\"below_floor\":" + std::to_string(r.belowFloor) +
         ",\"write_failed\":" + std::to_string(r.writeFailed) + "}";
  } else {
    o += "null";
  }
  o += ",\"outages\":[";
  for (std::size_t i = 0; i < set.outages.size(); ++i) {
    const Outage& x = set.outages[i];
    // An outage with no recorded end gets null for restored_at rather than an empty string.
    o += (i ? ",{" : "{") + std::string("\"lost_at\":") + Quoted(x.lostAt) +
         ",\"cause\":" + Quoted(x.cause) + ",\"restored_at\":" +
         (x.restoredAt.empty() ? "null" : Quoted(x.restoredAt)) + "}";
  }
  o += "],\"exclusions\":[";
  for (std::size_t i = 0; i < set.exclusions.size(); ++i) {
    const Exclusion& e = set.exclusions[i];
    o += (i ? ",{" : "{") + std::string("\"first\":") +
         std::to_string(e.first) + ",\"last\":" + std::to_string(e.last) +
         ",\"reason\":" + Quoted(e.reason) + ",\"at\":" + Quoted(e.at) + "}";
  }
  o += "]}";
  return o;
}

// Wraps the sets' objects and adds the same totals as InfoText; figures must match sets index by
// index here too. The durations are summed unrounded and rounded once when written.
std::string InfoJson(const std::vector<SetData>& sets,
                     const std::vector<Figures>& figures) {
  std::string out = "{\"sets\":[";
  std::uint64_t records = 0, excluded = 0, bytes = 0;
  double seconds = 0;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    out += (k ? "," : "") + SetJson(sets[k], figures[k]);
    records += figures[k].records;
    excluded += figures[k].excludedRecords;
    bytes += figures[k].diskBytes;
    seconds += figures[k].durationS;
  }
  out += "],\"total\":{\"sets\":" + std::to_string(sets.size()) +
         ",\"records\":" + std::to_string(records) +
         ",\"excluded_records\":" + std::to_string(excluded) +
         ",\"duration_s\":" + Number(seconds, 3) +
         ",\"bytes\":" + std::to_string(bytes) + "}}\n";
  return out;
}

}  // namespace drivlet::review
