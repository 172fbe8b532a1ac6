// One record set as the review tools see it: its catalog, what its
// manifest says (or what the catalog shows when the manifest is of the
// older, shorter form) and its exclusions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dataset/manifest.h"
#include "review/exclusions.h"

namespace drivlet::review {

// One catalog line.
struct Record {
  std::uint64_t index = 0;
  std::string image;               // relative to the set's folder
  std::optional<double> steering;  // null in the catalog: absent
  std::optional<double> confidence;
  std::string frameId;
  std::string receivedAtText;    // RFC 3339
  double receivedAt = 0;         // seconds since the Unix epoch
  std::int64_t imageBytes = -1;  // -1: the line does not say
};

using Run = dataset::Run;
using Gap = dataset::Gap;
using Outage = dataset::Outage;

struct SetData {
  std::string name;
  std::string dir;  // the set's folder
  std::vector<Record> records;
  // From the manifest when it has them; computed from the catalog
  // otherwise (fromManifest false): one run, the gaps by GapThreshold.
  std::vector<Run> runs;
  bool runsFromManifest = false;
  std::uint64_t gapCount = 0;
  std::vector<Gap> gaps;  // at most the manifest's list
  bool gapsFromManifest = false;
  std::optional<double> steeringAgeP50, steeringAgeP99, steeringAgeMax;
  std::optional<dataset::RefusedCounts> refused;  // none: not in the manifest
  std::vector<Outage> outages;
  std::vector<Exclusion> exclusions;
  std::uint64_t catalogBytes = 0;  // catalog.jsonl and manifest.json
};

// Reads the set called name in the dataset folder dir: catalog.jsonl,
// manifest.json when present, exclusions.json when present. Never opens
// an image. Fails with "set <name>: <file> line N: <reason>" for a damaged
// catalog line (not JSON, index missing or not increasing, no
// received_at), "set <name>: <file>: <reason>" for an unreadable file or a
// damaged manifest or exclusions file, and "no set <name> in <dir>" when
// the set folder has no catalog.
base::Result<SetData> ReadSet(const std::string& dir, const std::string& name);

// The record sets of the dataset folder dir: the names of its folders that
// hold a catalog.jsonl, sorted. Fails when dir cannot be read.
base::Result<std::vector<std::string>> ListSets(const std::string& dir);

// Whether image, from a catalog line, names one of the set's own image
// files ("images/000042.jpg"), so that a tool may open it or a page load
// it.
bool IsOwnImage(const std::string& image);

// The interval between records that the catalog-only reading counts as a
// gap: three median intervals, and at least a quarter second.
double GapThreshold(double medianInterval);

// Seconds since the Unix epoch of an RFC 3339 time in UTC
// ("2026-12-31T14:12:00.5Z"); false when text is not one.
bool ParseRfc3339(const std::string& text, double& seconds);

}  // namespace drivlet::review
