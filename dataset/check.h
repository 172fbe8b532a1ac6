// Checking a dataset's record sets against what the writer promises, and
// mending them: the checker of `dv-dataset check` and the writer's
// start-up recovery.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drivlet::dataset {

struct CheckOptions {
  bool verifyImages = false;  // read every image's bytes, not only its size
  bool repair = false;        // mend what can be mended (see CheckSet)
};

struct SetReport {
  std::string name;
  std::uint64_t lines = 0;              // catalog lines (kept, with repair)
  std::vector<std::string> problems;    // one text each, as found
  std::vector<std::string> repairs;     // what repair did
  std::vector<std::string> remaining;   // with repair: problems it left
};

// Checks the record set folder name of datasetDir: each catalog line valid
// JSON with its keys in order, its image there with image_bytes bytes,
// indexes 1..N without gap or repeat, the manifest agreeing with the
// catalog, no temporary file of the writer's. With repair, it also removes
// the temporaries, cuts a torn last line, drops lines that are not valid,
// repeat an index or name a missing or short image, rewrites lines whose
// keys are out of order, moves images without a line into orphans/,
// and makes or rewrites a missing or disagreeing manifest and catalog. An
// index gap is reported and left: images keep their numbers. The caller
// holds the dataset folder's lock when repairing. Safe from any thread.
SetReport CheckSet(const std::string& datasetDir, const std::string& name,
                   const CheckOptions& options);

// The record sets of datasetDir, sorted: its folders whose names are safe
// set names. Empty when it cannot be read.
std::vector<std::string> ListSets(const std::string& datasetDir);

}  // namespace drivlet::dataset
