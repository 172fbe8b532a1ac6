/*
 * Sorts the sets of a dataset by whether they can be uploaded or already are, and removes the
 * directories of sets. The state stored with each set ties the functions together: ChooseSets and
 * UploadedSets look at uploadedAt, RemoveSet saves a deleting mark before it removes anything, and
 * RemovalsBegun finds that mark again. Nothing is held in memory between calls.
 */
#include "upload/sets.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dataset/check.h"
#include "dataset/naming.h"
#include "upload/state.h"


namespace drivlet::upload {
namespace {

// Nanoseconds since the epoch, or -1 when stat fails: 2 s and 5 ns give 2000000005.
std::int64_t MtimeNs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
         st.st_mtim.tv_nsec;
}

std::vector<std::string> SetNames(const std::string& datasetDir) {
  return dataset::ListSets(datasetDir);
}

// The first problem the fast check finds, or "".
std::string FirstProblem(const std::string& datasetDir,
                         const std::string& set) {
  const dataset::SetReport report =
      dataset::CheckSet(datasetDir, set, dataset::CheckOptions{});
  return report.problems.empty() ? std::string() : report.problems.front();
}

// Whether the set's state says it is uploaded and its catalog and
// manifest are as they were sent.
bool Unchanged(const std::string& dir) {
  auto [state, err] = LoadState(dir);
  if (err || state.uploadedAt.empty()) return false;
  // Size and time are compared, so neither file is read. A file that is gone, or has no entry in
  // the state, counts as changed.
  for (const char* file : {dataset::kCatalogFile, dataset::kManifestFile}) {
    struct stat st;
    auto it = state.files.find(file);
    if (it == state.files.end() || ::stat((dir + "/" + file).c_str(), &st) != 0 ||
        it->second.stamp.size != static_cast<std::uint64_t>(st.st_size) ||
        it->second.stamp.mtimeNs !=
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                st.st_mtim.tv_nsec) {
      return false;
    }
  }
  return true;
}

struct Candidate {
  std::int64_t changed;
  std::string name;
};

}  // namespace

// Puts each set in one of four lists by tests whose order matters: changed too recently, unchanged
// since its upload, failing the check, and the rest as finished. The check comes last, so it runs
// only for sets that have settled and are not uploaded as they stand.
SetChoice ChooseSets(const std::string& datasetDir,
                     std::chrono::seconds settle,
                     std::chrono::system_clock::time_point now) {
  SetChoice choice;
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          now.time_since_epoch())
          .count();
  const std::int64_t settleNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(settle).count();
  std::vector<Candidate> ready;
  for (const std::string& name : SetNames(datasetDir)) {
    const std::string dir = datasetDir + "/" + name;
    const std::int64_t catalog = MtimeNs(dir + "/" + dataset::kCatalogFile);
    const std::int64_t manifest = MtimeNs(dir + "/" + dataset::kManifestFile);
    // The newer of the two files counts; the result is -1 when stat fails for both.
    const std::int64_t changed = std::max(catalog, manifest);
    // With settle at 60 s, a set changed 45 s ago stays open and one changed exactly 60 s ago goes
    // on. A time in the future gives a negative age and stays open too.
    if (changed < 0 || nowNs - changed < settleNs) {
      choice.open.push_back(name);
      continue;
    }
    if (Unchanged(dir)) {
      choice.uploaded.push_back(name);
      continue;
    }
    if (std::string problem = FirstProblem(datasetDir, name); !problem.empty()) {
      choice.refused.emplace_back(name, problem);
      continue;
    }
    ready.push_back({catalog, name});
  }
  // Oldest catalog first, although the settling test went by the newer of the two files. Equal
  // times fall back to the name, which makes the order repeatable.
  std::sort(ready.begin(), ready.end(), [](const Candidate& a, const Candidate& b) {
    return a.changed != b.changed ? a.changed < b.changed : a.name < b.name;
  });
  for (const Candidate& c : ready) choice.finished.push_back(c.name);
  return choice;
}

// Goes by uploadedAt alone and does not compare the catalog and manifest as ChooseSets does, so a
// set changed after its upload is listed as well. The oldest catalog comes first, and one that
// cannot be examined sorts ahead of them with -1.
std::vector<std::string> UploadedSets(const std::string& datasetDir) {
  std::vector<Candidate> uploaded;
  for (const std::string& name : SetNames(datasetDir)) {
    const std::string dir = datasetDir + "/" + name;
    auto [state, err] = LoadState(dir);
    if (err || state.uploadedAt.empty()) continue;
    uploaded.push_back({MtimeNs(dir + "/" + dataset::kCatalogFile), name});
  }
  std::sort(uploaded.begin(), uploaded.end(),
            [](const Candidate& a, const Candidate& b) {
              return a.changed != b.changed ? a.changed < b.changed
                                            : a.name < b.name;
            });
  std::vector<std::string> names;
  for (const Candidate& c : uploaded) names.push_back(c.name);
  return names;
}

base::Result<std::uint64_t> FreeBytes(const std::string& dir) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    return {0, base::Errorf("unable to read the free space of %s: %s", dir,
                            std::strerror(errno))};
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes are 4096000 bytes.
  return {static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, {}};
}

// Finds removals that were begun but not finished, by the deleting mark in each state. A dataset
// directory that cannot be opened gives an empty list, not an error.
std::vector<std::string> RemovalsBegun(const std::string& datasetDir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(datasetDir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!dataset::IsSafeName(name)) continue;
    auto [state, err] = LoadState(datasetDir + "/" + name);
    if (!err && state.deleting) names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Removes everything below dir except, at the top, keep.
base::Error RemoveBelow(const std::string& dir, const char* keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    return base::Errorf("unable to remove %s: %s", dir, std::strerror(errno));
  }
  // The names are collected and the directory closed before anything is removed, so that readdir
  // does not run over a changing directory and nested calls do not each hold one open.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (keep && name == keep)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is itself unlinked and its
    // target stays.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // keep holds for the top level only; a file of that name deeper down is removed.
      if (auto err = RemoveBelow(path, nullptr)) return err;
      if (::rmdir(path.c_str()) != 0) {
        return base::Errorf("unable to remove %s: %s", path,
                            std::strerror(errno));
      }
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Errorf("unable to remove %s: %s", path,
                          std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

// The state file goes after all other contents, so a removal cut short among them leaves the
// deleting mark behind, and a second call goes on from there.
base::Error RemoveSet(const std::string& datasetDir, const std::string& set) {
  const std::string dir = datasetDir + "/" + set;
  auto [state, err] = LoadState(dir);
  if (err) return err;
  if (!state.deleting) {
    state.deleting = true;
    // If the mark cannot be saved, nothing has been removed yet and the set is still whole.
    if (auto e = SaveState(dir, state)) return e;
  }
  if (auto e = RemoveBelow(dir, kStateFile)) return e;
  const std::string statePath = dir + "/" + kStateFile;
  if (::unlink(statePath.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("unable to remove %s: %s", statePath,
                        std::strerror(errno));
  }
  // rmdir takes only an empty directory, so a file added in the meantime makes this fail and is
  // not lost.
  if (::rmdir(dir.c_str()) != 0) {
    return base::Errorf("unable to remove %s: %s", dir, std::strerror(errno));
  }
  return {};
}

}  // namespace drivlet::upload
