// Whole-file reads and atomic replacements.
#include "review/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drivlet::review {
namespace {

// Takes the error number as an argument, so callers can save errno before a cleanup call
// overwrites it.
base::Error SystemError(int err) { return base::NewError(std::strerror(err)); }

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path,
                                        bool* missing) {
  // Cleared first, so that it is true on return only when open failed with ENOENT.
  if (missing) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (missing) *missing = err == ENOENT;
    return {{}, SystemError(err)};
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before data arrives; nothing is lost then, and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return {{}, SystemError(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

base::Error ReplaceFile(const std::string& dir, const std::string& name,
                        const std::string& text, bool sync) {
  // The process id keeps two reviews of one set from sharing a temporary.
  const std::string temp =
      dir + "/." + name + "." + std::to_string(::getpid()) + ".new";
  const std::string path = dir + "/" + name;
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError(errno);
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done until the whole text is
  // out.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return SystemError(err);
    }
    done += static_cast<std::size_t>(n);
  }
  int err = !sync || ::fsync(fd) == 0 ? 0 : errno;
  // The file is closed even when the sync failed, and the earlier error is the one kept. A late
  // write error can surface at close, so it also stops the rename.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return SystemError(err);
  }
  // The temporary lies in the same folder as the target, so the rename stays within one file
  // system and replaces the old file in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return SystemError(err);
  }
  // Syncing the folder makes the rename itself last through a power loss. The new file is already
  // in place, so a failure here is not reported.
  const int dfd =
      sync ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace drivlet::review
