// Reading, merging and writing a set's exclusions.
#include "review/exclusions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "dataset/json.h"
#include "review/file.h"
#include "review/json_fields.h"

namespace drivlet::review {
namespace {

// Adds b to a unless a already holds it, so repeated merges do not grow the text: "hand; off
// track" with "hand" stays as it is. An empty side gives the other one without a separator.
std::string JoinReasons(const std::string& a, const std::string& b) {
  if (a.empty() || a == b) return b;
  if (b.empty() || a.find(b) != std::string::npos) return a;
  return a + "; " + b;
}

}  // namespace

base::Result<std::vector<Exclusion>> ReadExclusions(const std::string& setDir) {
  const std::string path = setDir + "/" + kExclusionsFile;
  bool missing = false;
  auto [text, err] = ReadWholeFile(path, &missing);
  if (err) {
    // Only a file that does not exist counts as having no exclusions. Other read errors are passed
    // on, so that an unreadable file is not taken for an empty list.
    if (missing) return {};
    return {{}, base::Errorf("%s: %v", kExclusionsFile, err)};
  }
  const std::optional<dataset::Json> parsed = dataset::ParseJson(text);
  if (!parsed) return {{}, base::Errorf("%s: not valid JSON", kExclusionsFile)};
  const dataset::Json& doc = *parsed;
  if (doc.kind != dataset::Json::kArray) {
    return {{}, base::Errorf("%s: not a list of ranges", kExclusionsFile)};
  }
  std::vector<Exclusion> out;
  for (std::size_t i = 0; i < doc.items.size(); ++i) {
    const dataset::Json& item = doc.items[i];
    Exclusion e;
    // The kind is tested before the members are looked up, and both members are filled before they
    // are compared. Record indexes start at 1, so a first of 0 is refused like a range that runs
    // backwards.
    if (item.kind != dataset::Json::kObject ||
        !IndexMember(item, "first", e.first) ||
        !IndexMember(item, "last", e.last) || e.first == 0 ||
        e.last < e.first) {
      return {{},
              base::Errorf("%s: range %d has no valid first and last",
                           kExclusionsFile, i + 1)};
    }
    // Both texts are optional: the results are not checked, and a range without them is still
    // read.
    StringMember(item, "reason", e.reason);
    StringMember(item, "at", e.at);
    out.push_back(std::move(e));
  }
  // Kept sorted and apart by our own writes; a hand-edited file is
  // normalised the same way.
  std::sort(out.begin(), out.end(), [](const Exclusion& a, const Exclusion& b) {
    return a.first < b.first;
  });
  bool apart = true;
  for (std::size_t i = 1; i < out.size(); ++i) {
    // After the sort, comparing neighbours is enough to find an overlap. Ranges that merely touch,
    // such as 10-20 and 21-25, pass as they stand.
    apart = apart && out[i - 1].last < out[i].first;
  }
  if (apart) return {std::move(out), {}};
  std::vector<Exclusion> merged;
  // Adding the ranges one by one keeps merged sorted and without overlaps at each step: 5-31 and
  // then 30-40 become 5-40.
  for (const Exclusion& e : out) merged = AddExclusion(std::move(merged), e);
  return {std::move(merged), {}};
}

// joined grows during a single pass, which suffices because list is sorted. Adding 18-32 to 10-20
// and 30-40 first gives 10-32, which then takes in 30-40 and ends as 10-40.
std::vector<Exclusion> AddExclusion(std::vector<Exclusion> list,
                                    const Exclusion& add) {
  std::vector<Exclusion> out;
  Exclusion joined = add;
  std::string reasons;  // of the ranges merged, in their order
  for (Exclusion& e : list) {
    // The + 1 makes touching ranges merge: for 10-20 and 21-25 the test is 21 < 21, which is
    // false, so they become 10-25.
    const bool apart = e.last + 1 < joined.first || joined.last + 1 < e.first;
    if (!apart) {
      joined.first = std::min(joined.first, e.first);
      joined.last = std::max(joined.last, e.last);
      reasons = JoinReasons(reasons, e.reason);
      continue;
    }
    out.push_back(std::move(e));
  }
  // The new reason comes last, after those of the older ranges. The time needs no step, since
  // joined began as a copy of add.
  joined.reason = JoinReasons(reasons, add.reason);
  out.push_back(joined);
  std::sort(out.begin(), out.end(), [](const Exclusion& a, const Exclusion& b) {
    return a.first < b.first;
  });
  return out;
}

std::vector<Exclusion> RemoveExclusion(const std::vector<Exclusion>& list,
                                       std::uint64_t first,
                                       std::uint64_t last) {
  std::vector<Exclusion> out;
  for (const Exclusion& e : list) {
    if (e.last < first || e.first > last) {
      out.push_back(e);
      continue;
    }
    // Both ifs can hold for one range: cutting 12-18 out of 10-20 leaves 10-11 and 19-20, each
    // with the old reason and time. Here first is above e.first, so first - 1 cannot wrap below
    // zero.
    if (e.first < first) {
      Exclusion before = e;
      before.last = first - 1;
      out.push_back(before);
    }
    if (e.last > last) {
      Exclusion after = e;
      after.first = last + 1;
      out.push_back(after);
    }
  }
  return out;
}

bool IsExcluded(const std::vector<Exclusion>& list, std::uint64_t index) {
  // Finds the first range that starts after index, so the one before it is the only range that can
  // hold index. For 25 in 10-20 and 30-40 that is 10-20, which ends too early. Without an earlier
  // range the answer is false.
  auto it = std::upper_bound(
      list.begin(), list.end(), index,
      [](std::uint64_t i, const Exclusion& e) { return i < e.first; });
  return it != list.begin() && std::prev(it)->last >= index;
}

std::string ExclusionsText(const std::vector<Exclusion>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Exclusion& e = list[i];
    out += i ? ",\n " : "\n ";
    out += "{\"first\":" + std::to_string(e.first) +
           ",\"last\":" + std::to_string(e.last) + ",\"reason\":";
    dataset::AppendJsonString(out, e.reason);
    out += ",\"at\":";
    dataset::AppendJsonString(out, e.at);
    out += "}";
  }
  // An empty list gives "[]" on one line, which ReadExclusions reads back as no ranges.
  out += list.empty() ? "]\n" : "\n]\n";
  return out;
}

base::Error WriteExclusions(const std::string& setDir,
                            const std::vector<Exclusion>& list) {
  if (base::Error err =
          ReplaceFile(setDir, kExclusionsFile, ExclusionsText(list))) {
    return base::Errorf("unable to write %s: %v", kExclusionsFile, err);
  }
  return {};
}

}  // namespace drivlet::review
