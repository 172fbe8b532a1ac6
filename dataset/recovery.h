// The examination behind the checker and the writer's recovery, and what a
// writer continues a set from.
#pragma once

#include <cstdint>
#include <string>

#include "dataset/check.h"
#include "dataset/history.h"
#include "dataset/manifest.h"

namespace drivlet::dataset {

// A set as its kept lines and old manifest leave it.
struct SetState {
  SetHistory history;    // of the kept lines, runs as the old manifest had
  Manifest earlier;      // refused counts and outages of earlier runs
  std::uint64_t nextIndex = 1;
  bool exists = false;   // the set's folder was there
};

// CheckSet on the open dataset folder dirFd; fills state, when not null,
// from the lines kept.
SetReport ExamineSet(int dirFd, const std::string& name,
                     const CheckOptions& options, SetState* state);

}  // namespace drivlet::dataset
