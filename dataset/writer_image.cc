// The writer's image files: written whole (direct I/O for the whole
// blocks), then renamed into place without ever replacing one.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.h"
#include "dataset/file_ops.h"
#include "dataset/naming.h"
#include "dataset/writer.h"
#include "dataset/writer_set.h"

namespace drivlet::dataset {
namespace {

base::Error Fail(const char* what, const std::string& name, int err) {
  return base::Errorf("unable to %s %s: %s", what, name, std::strerror(err));
}

}  // namespace

base::Error Writer::WriteImage(Set& set, std::string_view image,
                               std::uint64_t& index, int& errNo) {
  // An existing image is never overwritten: the record takes the next
  // free number.
  for (index = set.nextIndex;; ++index) {
    const std::string path = ImagePath(index);
    const std::string file = path.substr(sizeof kImagesDir);
    const std::string temp = "." + file + ".tmp";
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    // Direct I/O for the whole blocks of the image: a buffered write of a
    // new file costs the kernel more than everything else the writer does
    // (each page-cache page is allocated and cleared first), and the image
    // is not read back.
    std::size_t head =
        directIo ? image.size() / kDirectBlock * kDirectBlock : 0;
    int fd = -1;
    if (head > 0) {
      fd = fs.OpenAt(set.imagesFd, temp.c_str(), flags | O_DIRECT, 0644);
      if (fd < 0 && errno == EINVAL) {
        directIo = false;  // the file system has no direct I/O
        head = 0;
      }
    }
    if (fd < 0) fd = fs.OpenAt(set.imagesFd, temp.c_str(), flags, 0644);
    if (fd < 0) {
      errNo = errno;
      return Fail("create", set.name + "/" + path, errNo);
    }
    const bool written = WriteFile(fd, image, head);
    const int writeErr = errno;
    if (fs.Close(fd) != 0 || !written) {
      errNo = written ? errno : writeErr;
      fs.UnlinkAt(set.imagesFd, temp.c_str(), 0);
      return Fail("write", set.name + "/" + path, errNo);
    }
    errNo = RenameNoReplace(fs, set.imagesFd, temp.c_str(), file.c_str());
    if (errNo == 0) return {};
    fs.UnlinkAt(set.imagesFd, temp.c_str(), 0);
    if (errNo != EEXIST) return Fail("rename", set.name + "/" + path, errNo);
  }
}

// Writes image to fd: its first head bytes in one direct write from the
// aligned buffer (fd was opened with O_DIRECT when head is not 0), the
// rest in one buffered write.
bool Writer::WriteFile(int fd, std::string_view image, std::size_t head) {
  std::size_t done = 0;
  if (head > 0) {
    if (directCapacity < head) {
      void* p = std::aligned_alloc(kDirectBlock, head);
      if (p == nullptr) return false;
      direct.reset(static_cast<char*>(p));
      directCapacity = head;
    }
    std::memcpy(direct.get(), image.data(), head);
    const ssize_t n = fs.Write(fd, direct.get(), head);
    if (n > 0) done = static_cast<std::size_t>(n);
    if (n < 0 && errno == EINVAL) directIo = false;
    if (n < 0 && errno == ENOSPC) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT);
  }
  return WriteAll(fs, fd, image.substr(done));
}

}  // namespace drivlet::dataset
