// The file-system seam's system implementation.
#include "dataset/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drivlet::dataset {
namespace {

// Hands each call to the system unchanged and without retrying: short writes and EINTR reach the
// caller, which is why WriteAll loops. It has no fields, so threads can share one object.
class Posix final : public FileSystem {
 public:
  int OpenAt(int dirFd, const char* path, int flags, mode_t mode) override {
    return ::openat(dirFd, path, flags, mode);
  }
  ssize_t Write(int fd, const void* data, std::size_t n) override {
    return ::write(fd, data, n);
  }
  int Close(int fd) override { return ::close(fd); }
  int Ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int Fdatasync(int fd) override { return ::fdatasync(fd); }
  int Syncfs(int fd) override { return ::syncfs(fd); }
  int MkdirAt(int dirFd, const char* path, mode_t mode) override {
    return ::mkdirat(dirFd, path, mode);
  }
  // A file system that does not know a flag answers EINVAL; RenameNoReplace relies on seeing that
  // to fall back to LinkAt and UnlinkAt.
  int RenameAt2(int fromDirFd, const char* from, int toDirFd, const char* to,
                unsigned flags) override {
    return ::renameat2(fromDirFd, from, toDirFd, to, flags);
  }
  int LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to,
             int flags) override {
    return ::linkat(fromDirFd, from, toDirFd, to, flags);
  }
  int UnlinkAt(int dirFd, const char* path, int flags) override {
    return ::unlinkat(dirFd, path, flags);
  }
};

}  // namespace

// The local static is built once even if the first calls race, and every caller gets the same
// object.
FileSystem& PosixFileSystem() {
  // Never destroyed: writers on any thread may use it until the process ends.
  static Posix* const fs = new Posix();
  return *fs;
}

}  // namespace drivlet::dataset
