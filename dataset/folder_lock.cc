// The dataset folder's lock: flock on a file that names its holder.
#include "dataset/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace drivlet::dataset {

base::Result<std::unique_ptr<FolderLock>> FolderLock::Take(
    const std::string& dir) {
  const std::string path = dir + "/" + kLockFile;
  // No O_TRUNC here: the lock is not yet held, and the file may hold another writer's pid.
  // O_CLOEXEC matters because a program executed with this descriptor would keep the lock alive.
  const int fd = ::open(path.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return {nullptr, base::Errorf("unable to lock dataset folder %s: %s", dir,
                                  std::strerror(errno))};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept because pread and close may change errno.
    const int err = errno;
    std::string holder;
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    // Takes the leading digits only: "1234\n" gives 1234, while an empty file or a failed pread (n
    // = -1) gives no holder.
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
      holder += buf[i];
    }
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return {nullptr, base::Errorf("unable to lock dataset folder %s: %s",
                                    dir, std::strerror(err))};
    }
    return {nullptr,
            base::Errorf("dataset folder %s is in use by another writer%s",
                         dir, holder.empty() ? "" : " (pid " + holder + ")")};
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) !=
          static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the holder's pid is not told.
  }
  return {std::unique_ptr<FolderLock>(new FolderLock(fd)), {}};
}

// Closing releases the flock. The file stays, since removing it could let two writers lock
// different files under one name.
FolderLock::~FolderLock() { ::close(fd); }

}  // namespace drivlet::dataset
