// What a record set's folder holds from earlier runs: where its index
// goes on and what its manifest says.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "dataset/catalog.h"

namespace drivlet::dataset {

struct ScannedSet {
  std::uint64_t nextIndex = 1;  // after the highest in catalog or images
  SetSummary summary;           // of the catalog's complete lines
  bool cutLine = false;         // a last line cut short was dropped
};

// Reads the catalog in the open folder setFd and the names in its open
// images folder imagesFd, for the set called name (used in errors). Cuts
// off a last line that has no newline and removes temporary images. Fails
// with "unable to <open|read|cut> <name>/catalog.jsonl: <reason>".
base::Result<ScannedSet> ScanSet(int setFd, int imagesFd,
                                 const std::string& name);

}  // namespace drivlet::dataset
