// The file-system calls the dataset writer makes, behind one interface, so
// that a test can watch their order and make them fail.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace drivlet::dataset {

// Each call behaves as the system call of the same name: it returns what
// that returns and leaves its errno. Implementations are safe from any
// thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int OpenAt(int dirFd, const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Write(int fd, const void* data, std::size_t n) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ftruncate(int fd, off_t size) = 0;
  virtual int Fdatasync(int fd) = 0;
  virtual int Syncfs(int fd) = 0;
  virtual int MkdirAt(int dirFd, const char* path, mode_t mode) = 0;
  virtual int RenameAt2(int fromDirFd, const char* from, int toDirFd,
                        const char* to, unsigned flags) = 0;
  virtual int LinkAt(int fromDirFd, const char* from, int toDirFd,
                     const char* to, int flags) = 0;
  virtual int UnlinkAt(int dirFd, const char* path, int flags) = 0;
};

// The system's own calls; lives as long as the process.
FileSystem& PosixFileSystem();

}  // namespace drivlet::dataset
