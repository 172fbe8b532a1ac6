// The seam's compound operations.
#include "dataset/file_ops.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace drivlet::dataset {

bool WriteAll(FileSystem& fs, int fd, std::string_view data,
              std::size_t* done) {
  std::size_t n = 0;
  while (n < data.size()) {
    const ssize_t w = fs.Write(fd, data.data() + n, data.size() - n);
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing leaves errno as it was, so ENOSPC is set to give the caller a
    // reason.
    if (w == 0) errno = ENOSPC;
    if (w <= 0) break;
    n += static_cast<std::size_t>(w);
  }
  if (done != nullptr) *done = n;
  return n == data.size();
}

int RenameNoReplace(FileSystem& fs, int dirFd, const char* from,
                    const char* to) {
  if (fs.RenameAt2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
  // These two say that the flag or the call itself is not supported; any other errno, EEXIST among
  // them, is final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing name just the same.
  if (fs.LinkAt(dirFd, from, dirFd, to, 0) != 0) return errno;
  fs.UnlinkAt(dirFd, from, 0);
  return 0;
}

int WriteReplacing(FileSystem& fs, int dirFd, const std::string& temp,
                   const std::string& path, const std::string& text) {
  const int fd =
      fs.OpenAt(dirFd, temp.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  bool ok = WriteAll(fs, fd, text);
  // Saved before Close and UnlinkAt can overwrite it; it counts only when ok is false.
  int err = errno;
  // A failed close matters only after a full write, so the first error is the one returned.
  if (fs.Close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The rename waits for a complete write and close, so path never names a half-written file.
  if (ok && fs.RenameAt2(dirFd, temp.c_str(), dirFd, path.c_str(), 0) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) fs.UnlinkAt(dirFd, temp.c_str(), 0);
  return ok ? 0 : err;
}

}  // namespace drivlet::dataset
