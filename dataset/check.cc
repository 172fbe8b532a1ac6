// The checker's entry points over a dataset folder.
#include "dataset/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "dataset/naming.h"
#include "dataset/recovery.h"

namespace drivlet::dataset {

SetReport CheckSet(const std::string& datasetDir, const std::string& name,
                   const CheckOptions& options) {
  const int dirFd =
      ::open(datasetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || !IsSafeName(name)) {
    SetReport report;
    report.name = name;
    report.problems.push_back(
        dirFd < 0 ? base::Sprintf("unable to open dataset folder %s: %s",
                                  datasetDir, std::strerror(errno))
                  : base::Sprintf("%q is not a record set name", name));
    // Nothing has been mended on this path, so all problems remain, whether or not repair was
    // asked for.
    report.remaining = report.problems;
    if (dirFd >= 0) ::close(dirFd);
    return report;
  }
  // The name has passed IsSafeName by here; an unsafe one returns above and never gets as far as
  // ExamineSet.
  SetReport report = ExamineSet(dirFd, name, options, nullptr);
  ::close(dirFd);
  return report;
}

std::vector<std::string> ListSets(const std::string& datasetDir) {
  std::vector<std::string> sets;
  DIR* d = ::opendir(datasetDir.c_str());
  if (d == nullptr) return sets;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!IsSafeName(name)) continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems leave the type unknown. An open with O_DIRECTORY then decides, and
    // O_NOFOLLOW turns symbolic links away, just as an entry reported as a link is not DT_DIR.
    if (e->d_type == DT_UNKNOWN) {
      const int fd = ::openat(::dirfd(d), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      folder = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    if (folder) sets.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so the sorted result has to be made here.
  std::sort(sets.begin(), sets.end());
  return sets;
}

}  // namespace drivlet::dataset
