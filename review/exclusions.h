// exclusions.json: the ranges of a record set that are left out of
// training, kept beside the catalog; no record is ever deleted for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace drivlet::review {

inline constexpr char kExclusionsFile[] = "exclusions.json";

// Catalog indexes first to last, inclusive.
struct Exclusion {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::string reason;
  std::string at;  // RFC 3339, when it was recorded
};

// The exclusions of the set folder setDir, sorted by first; none when the
// file does not exist. Fails with "<file>: <reason>" when the file cannot
// be read or is not a list of ranges.
base::Result<std::vector<Exclusion>> ReadExclusions(const std::string& setDir);

// list with add merged in: the ranges it overlaps or touches become one,
// whose reason joins the different reasons with "; " and whose time is
// add's. list must be sorted and non-overlapping; so is the result.
std::vector<Exclusion> AddExclusion(std::vector<Exclusion> list,
                                    const Exclusion& add);

// list without first..last: ranges inside it go, ranges across its ends
// are cut, a range around it is split in two.
std::vector<Exclusion> RemoveExclusion(const std::vector<Exclusion>& list,
                                       std::uint64_t first, std::uint64_t last);

// Whether index lies in one of the sorted ranges of list.
bool IsExcluded(const std::vector<Exclusion>& list, std::uint64_t index);

// exclusions.json's text for list: a JSON array, one range a line.
std::string ExclusionsText(const std::vector<Exclusion>& list);

// Replaces setDir's exclusions.json with list, through a hidden file and a
// rename, synced. Fails with "unable to write <file>: <reason>".
base::Error WriteExclusions(const std::string& setDir,
                            const std::vector<Exclusion>& list);

}  // namespace drivlet::review
