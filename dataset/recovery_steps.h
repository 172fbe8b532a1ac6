// The steps of one set's examination, shared by the recovery's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/check.h"
#include "dataset/manifest.h"
#include "dataset/recovery.h"

namespace drivlet::dataset {

// The examination of one set: what was found, what was done.
struct Examination {
  const std::string& name;
  const CheckOptions& options;
  SetReport& report;
  int setFd = -1, imagesFd = -1;

  void Problem(std::string text) { report.problems.push_back(std::move(text)); }
  void Repaired(std::string text) { report.repairs.push_back(std::move(text)); }
  void Left(std::string text) { report.remaining.push_back(std::move(text)); }

  void Temporaries();
  bool Catalog(SetState& state, const std::optional<Manifest>& old,
               std::vector<std::uint64_t>& kept, bool& dropped);
  void Orphans(const std::vector<std::uint64_t>& kept);
  void ManifestFile(SetState& state, const std::optional<Manifest>& old,
                    bool oldPresent, bool dropped);
};

}  // namespace drivlet::dataset
