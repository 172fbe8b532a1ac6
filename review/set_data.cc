// Reading a record set's catalog, manifest and exclusions.
#include "review/set_data.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "dataset/naming.h"
#include "review/file.h"
#include "review/json_fields.h"

namespace drivlet::review {
namespace {

constexpr char kCatalog[] = "catalog.jsonl";
constexpr char kManifest[] = "manifest.json";

// Days from 1970-01-01 to the civil date (the proleptic Gregorian
// calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, so the leap day falls at
  // the year's end and one formula gives the month lengths. For 1970-01-01: y 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits of s from position at. On false, out may hold a partial value.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

base::Error LineError(const std::string& name, std::size_t line,
                      const char* why) {
  return base::Errorf("set %s: %s line %d: %s", name, kCatalog, line, why);
}

base::Error ReadCatalog(const std::string& text, SetData& set) {
  std::size_t lineNo = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line with no newline is one the writer has not finished.
    if (end == std::string::npos) break;
    ++lineNo;
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::optional<dataset::Json> parsed = dataset::ParseJson(line);
    if (!parsed) return LineError(set.name, lineNo, "not valid JSON");
    const dataset::Json& doc = *parsed;
    if (doc.kind != dataset::Json::kObject) {
      return LineError(set.name, lineNo, "not an object");
    }
    Record r;
    if (!IndexMember(doc, "index", r.index) || r.index == 0) {
      return LineError(set.name, lineNo, "no valid index");
    }
    // Strictly rising, so a duplicate index is refused too, while a jump such as 7 then 12 passes.
    // FromCatalog relies on this order when it takes front and back as the run's ends.
    if (!set.records.empty() && r.index <= set.records.back().index) {
      return LineError(set.name, lineNo, "index not above the line before");
    }
    if (!StringMember(doc, "image", r.image) || r.image.empty()) {
      return LineError(set.name, lineNo, "no image");
    }
    if (!StringMember(doc, "received_at", r.receivedAtText) ||
        !ParseRfc3339(r.receivedAtText, r.receivedAt)) {
      return LineError(set.name, lineNo, "no valid received_at");
    }
    r.steering = NumberMember(doc, "steering");
    r.confidence = NumberMember(doc, "confidence");
    // A missing frame_id does not refuse the line. Nor does a missing image_bytes: imageBytes then
    // stays -1.
    StringMember(doc, "frame_id", r.frameId);
    std::uint64_t bytes;
    if (IndexMember(doc, "image_bytes", bytes)) {
      r.imageBytes = static_cast<std::int64_t>(bytes);
    }
    set.records.push_back(std::move(r));
  }
  return {};
}

// What the manifest says, and which of its newer parts it has at all: a
// manifest of the older four keys leaves the rest to the catalog.
void ReadManifest(const dataset::Json& doc, const dataset::Manifest& m,
                  SetData& set) {
  // Presence comes from the raw JSON: an empty runs list still sets the flag, and FromCatalog then
  // adds no run of its own.
  if (doc.Find("runs")) {
    set.runs = m.runs;
    set.runsFromManifest = true;
  }
  if (doc.Find("gaps")) {
    set.gapsFromManifest = true;
    set.gapCount = m.gapCount;
    set.gaps = m.gaps;
    // A list cut at its bound still names the longest gap.
    if (m.longestGap &&
        std::none_of(set.gaps.begin(), set.gaps.end(), [&](const Gap& g) {
          return g.afterIndex == m.longestGap->afterIndex;
        })) {
      // Appended at the end, the gap may be out of place, hence the sort. gapCount is left alone
      // and may exceed the list's size.
      set.gaps.push_back(*m.longestGap);
      std::sort(set.gaps.begin(), set.gaps.end(),
                [](const Gap& a, const Gap& b) {
                  return a.afterIndex < b.afterIndex;
                });
    }
  }
  if (doc.Find("refused")) set.refused = m.refused;
  set.steeringAgeP50 = m.ageP50;
  set.steeringAgeP99 = m.ageP99;
  set.steeringAgeMax = m.ageMax;
  set.outages = m.outages;
}

// What the catalog alone shows of the runs and gaps.
void FromCatalog(SetData& set) {
  const auto& recs = set.records;
  // Without runs in the manifest, the catalog counts as one run from first to last record. An
  // empty catalog gets none, since front and back need a record.
  if (!set.runsFromManifest && !recs.empty()) {
    Run run;
    run.firstIndex = recs.front().index;
    run.lastIndex = recs.back().index;
    run.firstReceivedAt = recs.front().receivedAtText;
    run.lastReceivedAt = recs.back().receivedAtText;
    run.reason = dataset::kFirstRecord;
    set.runs.push_back(std::move(run));
  }
  if (set.gapsFromManifest || recs.size() < 2) return;
  std::vector<double> intervals;
  for (std::size_t i = 1; i < recs.size(); ++i) {
    intervals.push_back(recs[i].receivedAt - recs[i - 1].receivedAt);
  }
  // nth_element reorders its input and the loop below needs record order, so the median comes from
  // a copy. For an even count it is the upper of the middle two.
  std::vector<double> sorted = intervals;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2,
                   sorted.end());
  const double limit = GapThreshold(sorted[sorted.size() / 2]);
  // Interval i lies between records i and i + 1, so the gap is named by the record before it.
  // Times 0, 0.1, 0.2 and 1.2 s give a median of 0.1 and a limit of 0.3: one gap, after the third
  // record, 1000 ms long.
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (intervals[i] > limit) {
      ++set.gapCount;
      set.gaps.push_back({recs[i].index, intervals[i] * 1000});
    }
  }
}

}  // namespace

bool IsOwnImage(const std::string& image) {
  const std::string prefix = std::string(dataset::kImagesDir) + "/";
  // substr runs only once the prefix has matched, so it cannot start past the end. An ImageIndex
  // of 0 means no valid name; it cannot be a record's index, as ReadCatalog refuses 0.
  return image.compare(0, prefix.size(), prefix) == 0 &&
         dataset::ImageIndex(image.substr(prefix.size())) != 0;
}

double GapThreshold(double medianInterval) {
  // The floor decides for medians up to about 83 ms: at 0.05 s the limit is 0.25, not 0.15; at 0.5
  // s it is 1.5.
  return std::max(3 * medianInterval, 0.25);
}

bool ParseRfc3339(const std::string& text, double& seconds) {
  // YYYY-MM-DDThh:mm:ss[.fraction]Z
  int y, mo, d, h, mi, s;
  // The shortest valid text has 20 characters, so past the length check every position up to
  // text[19] exists. Second 60 passes for leap seconds and equals second 0 of the next minute.
  if (text.size() < 20 || !Digits(text, 0, 4, y) || text[4] != '-' ||
      !Digits(text, 5, 2, mo) || text[7] != '-' || !Digits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' ||
      !Digits(text, 17, 2, s) || mo < 1 || mo > 12 || d < 1 || d > 31 ||
      h > 23 || mi > 59 || s > 60) {
    return false;
  }
  std::size_t i = 19;
  double frac = 0;
  if (text[i] == '.') {
    double scale = 0.1;
    ++i;
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      frac += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == digits) return false;
  }
  // Exactly one character may remain. The length is compared first, so a fraction that runs to the
  // end of text is refused before text[i] is looked at.
  if (i + 1 != text.size() || (text[i] != 'Z' && text[i] != 'z')) {
    return false;
  }
  seconds =
      static_cast<double>(DaysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 +
                          h * 3600 + mi * 60 + s) +
      frac;
  return true;
}

base::Result<SetData> ReadSet(const std::string& dir, const std::string& name) {
  SetData set;
  set.name = name;
  set.dir = dir + "/" + name;
  bool missing = false;
  auto [catalog, err] = ReadWholeFile(set.dir + "/" + kCatalog, &missing);
  if (err) {
    if (missing) {
      return {{}, base::Errorf("no set %s in %s", name, dir)};
    }
    return {{}, base::Errorf("set %s: %s: %v", name, kCatalog, err)};
  }
  if (base::Error e = ReadCatalog(catalog, set)) return {{}, e};
  set.catalogBytes = catalog.size();

  auto [manifest, mErr] = ReadWholeFile(set.dir + "/" + kManifest, &missing);
  // A set without a manifest is still read; a manifest that is there but cannot be read fails the
  // set.
  if (mErr && !missing) {
    return {{}, base::Errorf("set %s: %s: %v", name, kManifest, mErr)};
  }
  if (!mErr) {
    set.catalogBytes += manifest.size();
    // The Json shows which keys are present, the Manifest holds their values; ReadManifest needs
    // both.
    const std::optional<dataset::Json> doc = dataset::ParseJson(manifest);
    const std::optional<dataset::Manifest> m =
        doc ? dataset::ParseManifest(manifest) : std::nullopt;
    if (!m) {
      return {{}, base::Errorf("set %s: %s: not a manifest", name, kManifest)};
    }
    ReadManifest(*doc, *m, set);
  }
  // Must follow ReadManifest, whose flags decide what is still to be computed from the catalog.
  FromCatalog(set);

  auto [exclusions, xErr] = ReadExclusions(set.dir);
  if (xErr) return {{}, base::Errorf("set %s: %v", name, xErr)};
  set.exclusions = std::move(exclusions);
  return {std::move(set), {}};
}

base::Result<std::vector<std::string>> ListSets(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    return {{},
            base::Errorf("unable to read %s: %s", dir, std::strerror(errno))};
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // readdir may reuse its entry on the next call, so the name is copied. Skipping a leading dot
    // drops . and .. as well as hidden folders.
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    const std::string catalog = dir + "/" + name + "/" + kCatalog;
    if (::stat(catalog.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return {std::move(names), {}};
}

}  // namespace drivlet::review
