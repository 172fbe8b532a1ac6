// One record set examined line by line and image by image, and mended.
#include "dataset/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "dataset/catalog.h"
#include "dataset/atomic_file.h"
#include "dataset/json.h"
#include "dataset/naming.h"
#include "dataset/recovery_steps.h"

namespace drivlet::dataset {
namespace {

// Relative to the set's folder, beside images/, so moving an image there is a rename within the
// set.
constexpr char kOrphansDir[] = "orphans";

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

void Examination::Temporaries() {
  // The problem is reported with or without repair; only with it is the file unlinked, and the
  // outcome goes to Repaired or Left.
  auto remove = [&](int fd, const std::string& file, const std::string& shown) {
    Problem("stray temporary file " + shown);
    if (!options.repair) return;
    if (::unlinkat(fd, file.c_str(), 0) == 0) {
      Repaired("removed " + shown);
    } else {
      Left(base::Sprintf("unable to remove %s: %s", shown, Reason(errno)));
    }
  };
  // Names are gathered before anything is removed, since unlinking during readdir makes it
  // unspecified what the rest of the scan returns. Sorting them makes the report independent of
  // directory order.
  std::vector<std::string> found;
  if (imagesFd >= 0) {
    // closedir closes the descriptor it was given, so the scan works on a duplicate and imagesFd
    // stays open for the removals and for Orphans. If fdopendir fails, the duplicate is still ours
    // and is closed below.
    const int dupFd = ::dup(imagesFd);
    if (DIR* d = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr) {
      ::rewinddir(d);  // the duplicate shares the position of earlier reads
      while (const dirent* e = ::readdir(d)) {
        if (IsTemporaryName(e->d_name)) found.emplace_back(e->d_name);
      }
      ::closedir(d);
    } else if (dupFd >= 0) {
      ::close(dupFd);
    }
  }
  std::sort(found.begin(), found.end());
  for (const std::string& f : found) {
    remove(imagesFd, f, std::string(kImagesDir) + "/" + f);
  }
  for (const char* temp : {kCatalogTemp, kManifestTemp}) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link that points nowhere is found and
    // removed too.
    if (::fstatat(setFd, temp, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      remove(setFd, temp, temp);
    }
  }
}

// Images without a kept line go to orphans/, under their own name or, when
// that is taken, with -1, -2... before the suffix.
void Examination::Orphans(const std::vector<std::uint64_t>& kept) {
  if (imagesFd < 0) return;
  std::vector<std::string> orphans;
  const int dupFd = ::dup(imagesFd);
  if (DIR* d = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr) {
    ::rewinddir(d);  // the duplicate shares the position of earlier reads
    while (const dirent* e = ::readdir(d)) {
      const std::uint64_t index = ImageIndex(e->d_name);
      // The binary search needs kept in ascending order. Index 0 covers ".", ".." and names that
      // are not images, which are left where they are.
      if (index != 0 &&
          !std::binary_search(kept.begin(), kept.end(), index)) {
        orphans.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  } else if (dupFd >= 0) {
    ::close(dupFd);
  }
  std::sort(orphans.begin(), orphans.end());
  for (const std::string& file : orphans) {
    const std::string shown = std::string(kImagesDir) + "/" + file;
    Problem("image " + shown + " has no catalog line");
    if (!options.repair) continue;
    // The folder is made when the first orphan needs it; EEXIST is the normal answer for later
    // ones.
    if (::mkdirat(setFd, kOrphansDir, 0755) != 0 && errno != EEXIST) {
      Left(base::Sprintf("unable to make %s: %s", kOrphansDir, Reason(errno)));
      continue;
    }
    // Drops ".jpg": ImageIndex gave a number for this name, so it is sure to end in those four
    // characters.
    const std::string stem = file.substr(0, file.size() - 4);
    int err = 0;
    std::string target;
    // For 000007.jpg the targets tried are 000007.jpg, 000007-1.jpg, 000007-2.jpg and so on up to
    // 000007-999.jpg.
    for (int n = 0; n < 1000; ++n) {
      target = std::string(kOrphansDir) + "/" +
               (n == 0 ? file : stem + "-" + std::to_string(n) + ".jpg");
      // RENAME_NOREPLACE checks and moves in one step, so an image already in orphans/ is not
      // overwritten. errno is saved at once because later calls may change it.
      err = ::renameat2(imagesFd, file.c_str(), setFd, target.c_str(),
                        RENAME_NOREPLACE) == 0
                ? 0
                : errno;
      // Only a taken name is worth another try. If every number is taken, err is still EEXIST
      // after the loop and the image is reported as left.
      if (err != EEXIST) break;
    }
    if (err == 0) {
      Repaired("moved " + shown + " to " + target);
    } else {
      Left(base::Sprintf("unable to move %s: %s", shown, Reason(err)));
    }
  }
}

// The manifest the kept lines give, with the old one's refused counts and
// outages (and its steering ages, when no line went); written when missing
// or disagreeing.
void Examination::ManifestFile(SetState& state,
                               const std::optional<Manifest>& old,
                               bool oldPresent, bool dropped) {
  Manifest want;
  state.history.Fill(want);
  if (old) {
    want.refused = old->refused;
    want.outages = old->outages;
    // The percentiles cannot be corrected for lost lines, so the old three are kept together only
    // while the set of lines is unchanged. Otherwise the old maximum survives if it is larger: old
    // 51.125 against 40.5 from the lines gives 51.125.
    if (!dropped && old->count == want.count && old->ageMax) {
      want.ageP50 = old->ageP50;
      want.ageP99 = old->ageP99;
      want.ageMax = old->ageMax;
    } else if (old->ageMax && (!want.ageMax || *old->ageMax > *want.ageMax)) {
      want.ageMax = old->ageMax;
    }
  }
  // Handed back through the state even without repair, so the caller has the earlier counts and
  // outages.
  state.earlier.refused = want.refused;
  state.earlier.outages = want.outages;
  // Remembers the number of problems so far, so that the test before writing sees only those about
  // the manifest.
  const std::size_t before = report.problems.size();
  if (!oldPresent) {
    Problem(base::Sprintf("no %s", kManifestFile));
  } else if (!old) {
    Problem(base::Sprintf("%s is not a manifest", kManifestFile));
  } else {
    // The first disagreement only: the others follow from it.
    const bool runsCover =
        old->runs.empty() || want.runs.empty() ||
        (old->runs.front().firstIndex == want.runs.front().firstIndex &&
         old->runs.back().lastIndex == want.runs.back().lastIndex);
    // An old manifest without runs passes the runs check, as older writers had none. Where both
    // have runs, only the outer ends are compared, not the breaks between them.
    if (old->count != want.count) {
      Problem(base::Sprintf("manifest count is %d, the catalog has %d lines",
                            old->count, want.count));
    } else if (old->firstReceivedAt != want.firstReceivedAt ||
               old->lastReceivedAt != want.lastReceivedAt) {
      Problem(base::Sprintf(
          "manifest received times %s to %s, the catalog's %s to %s",
          old->firstReceivedAt.empty() ? "null" : old->firstReceivedAt,
          old->lastReceivedAt.empty() ? "null" : old->lastReceivedAt,
          want.firstReceivedAt.empty() ? "null" : want.firstReceivedAt,
          want.lastReceivedAt.empty() ? "null" : want.lastReceivedAt));
    } else if (!runsCover) {
      Problem("manifest runs do not cover the catalog");
    }
  }
  // Dropped lines force a rewrite even when no disagreement was found, because the figures derived
  // from the lines may have changed.
  if (!options.repair || (report.problems.size() == before && !dropped)) {
    return;
  }
  // The text goes to the temporary name first and takes the real one on Commit, so a failed write
  // leaves the old manifest in place.
  AtomicFile out(setFd, kManifestTemp, kManifestFile);
  out.Append(ManifestText(want));
  if (out.Commit()) {
    Repaired(base::Sprintf("rewrote %s (count %d)", kManifestFile, want.count));
  } else {
    Left(base::Sprintf("unable to write %s: %s", kManifestFile, Reason(errno)));
  }
}

// Runs the steps in a fixed order: temporary files, catalog, orphans, manifest. The catalog step
// fills kept and dropped, which the two after it depend on, and the manifest comes last because it
// describes the lines that were kept.
SetReport ExamineSet(int dirFd, const std::string& name,
                     const CheckOptions& options, SetState* state) {
  SetReport report;
  report.name = name;
  SetState local;
  // A caller that wants no state passes null and a local one takes its place, so the steps need no
  // null checks. It is reset first to clear what an earlier set left in it.
  SetState& s = state != nullptr ? *state : local;
  s = SetState();
  Examination x{name, options, report};
  // O_NOFOLLOW refuses a symbolic link in place of the folder, so repairs stay inside the dataset
  // folder.
  x.setFd = ::openat(dirFd, name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (x.setFd < 0) {
    x.Problem(base::Sprintf("unable to open record set %s: %s", name,
                            Reason(errno)));
    // Nothing can be mended in a set that does not open, so the problem counts as remaining even
    // under repair.
    x.Left(report.problems.back());
    return report;
  }
  s.exists = true;
  // A failure is not fatal: imagesFd is then negative, and Temporaries and Orphans skip the
  // images.
  x.imagesFd = ::openat(x.setFd, kImagesDir,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  x.Temporaries();
  const std::optional<std::string> text = ReadAll(x.setFd, kManifestFile);
  // The text and its parsed form are kept apart so that ManifestFile can tell a missing manifest
  // from an unreadable one.
  const std::optional<Manifest> old =
      text ? ParseManifest(*text) : std::nullopt;
  std::vector<std::uint64_t> kept;
  bool dropped = false;
  x.Catalog(s, old, kept, dropped);
  x.Orphans(kept);
  x.ManifestFile(s, old, text.has_value(), dropped);
  // Without repair nothing was changed, so the problems found are exactly those that remain.
  if (!options.repair) report.remaining = report.problems;
  if (x.imagesFd >= 0) ::close(x.imagesFd);
  ::close(x.setFd);
  return report;
}

}  // namespace drivlet::dataset
