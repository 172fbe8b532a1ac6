// One writer per dataset folder: an advisory lock on a file in it, held
// for as long as its owner lives.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace drivlet::dataset {

// The lock file at the top of the dataset folder; it holds the holder's
// process id as text.
inline constexpr char kLockFile[] = ".lock";

// Holds the lock until destroyed (or the process ends, which the kernel
// sees to).
class FolderLock {
 public:
  // Takes the lock of dir, which must exist, at once or not at all. Fails
  // with "dataset folder <dir> is in use by another writer (pid N)" (the
  // pid when the lock file tells it) or "unable to lock dataset folder
  // <dir>: <reason>".
  static base::Result<std::unique_ptr<FolderLock>> Take(const std::string& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd(fd) {}
  const int fd;
};

}  // namespace drivlet::dataset
