// The writer's state of one record set, shared by its source files.
#pragma once

#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "dataset/history.h"
#include "dataset/manifest.h"
#include "dataset/writer.h"

namespace drivlet::dataset {

// One record set's folder. The fields above mu are Write's own.
struct Writer::Set {
  std::string name;
  int setFd = -1;      // open while this is Write's current set
  int imagesFd = -1;   // likewise
  int catalogFd = -1;  // likewise; appends
  bool resumed = false;           // read back from disk by this writer
  std::uint64_t catalogSize = 0;  // bytes of its complete lines
  bool cutNeeded = false;         // a failed append left more than those
  std::uint64_t nextIndex = 1;
  std::uint64_t generation = 0;   // reconnections at its last record

  base::Mutex mu;
  SetHistory history GUARDED_BY(mu);
  Manifest earlier GUARDED_BY(mu);  // refused counts and outages
  bool dirty GUARDED_BY(mu) = false;  // since the last manifest
};

// A set's generation before its first record of this writer.
inline constexpr std::uint64_t kResumed = ~std::uint64_t{0};

}  // namespace drivlet::dataset
