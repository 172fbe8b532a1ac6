// Whole-file reads and atomic replacements for the repair.
#include "dataset/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace drivlet::dataset {

// A file's whole text; nothing when it cannot be read.
std::optional<std::string> ReadAll(int dirFd, const char* path) {
  const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

AtomicFile::AtomicFile(int dirFd, const char* temp, const char* path)
    : dirFd(dirFd), temp(temp), path(path) {
  fd = ::openat(dirFd, temp,
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  ok = fd >= 0;
}

AtomicFile::~AtomicFile() {
  if (fd >= 0) ::close(fd);
  // Commit sets fd to -1, so an open fd means Commit never ran, and a false ok means it or the
  // open failed. After a successful Commit neither holds, and temp already bears its final name.
  if (fd >= 0 || !ok) ::unlinkat(dirFd, temp, 0);
}

void AtomicFile::Append(std::string_view text) {
  buffer.append(text);
  if (buffer.size() >= kBuffer) Drain();
}

bool AtomicFile::Commit() {
  Drain();
  // Synced before the rename, so that path cannot come to name a file whose bytes a crash could
  // still lose. The close on the next line stands left of && so that it runs even after a failure.
  ok = ok && ::fdatasync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  fd = -1;
  ok = ok && ::renameat(dirFd, temp, dirFd, path) == 0;
  return ok;
}

void AtomicFile::Drain() {
  std::string_view rest = buffer;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of rest, and the loop goes on with what is left; 0 counts as
    // failure, or the loop could spin for ever.
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer.clear();
}

}  // namespace drivlet::dataset
