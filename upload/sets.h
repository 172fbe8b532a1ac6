// Which record sets of a dataset folder are finished, and removing the
// local files of an uploaded one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace drivlet::upload {

struct SetChoice {
  std::vector<std::string> finished;  // oldest first
  std::vector<std::string> open;      // written to within the settle time
  std::vector<std::string> uploaded;  // unchanged since they were uploaded
  // Sets that failed the check, with the first problem.
  std::vector<std::pair<std::string, std::string>> refused;
};

// The sets of datasetDir: finished when none of its catalog and manifest
// has changed for settle and the checker's fast check finds no problem;
// oldest first by the catalog's last change, then by name. A set whose
// state says it is uploaded, with catalog and manifest as they were sent,
// is not checked again.
SetChoice ChooseSets(const std::string& datasetDir,
                     std::chrono::seconds settle,
                     std::chrono::system_clock::time_point now);

// The sets whose state file says they are uploaded, oldest first.
std::vector<std::string> UploadedSets(const std::string& datasetDir);

// Free bytes for unprivileged users on the file system of dir.
base::Result<std::uint64_t> FreeBytes(const std::string& dir);

// Removes the set's folder: marks the state "deleting", removes every
// file but the state, then the state and the folders. A removal cut short
// leaves a folder still marked, which RemoveSet finishes. Fails with
// "unable to remove <path>: <reason>".
base::Error RemoveSet(const std::string& datasetDir, const std::string& set);

// The folders of datasetDir whose state says a removal was begun.
std::vector<std::string> RemovalsBegun(const std::string& datasetDir);

}  // namespace drivlet::upload
