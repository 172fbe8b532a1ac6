// Files the checker's repair writes whole: read in one piece, written
// under a temporary name and renamed over the old once complete and synced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drivlet::dataset {

// The whole text of path in dirFd; nothing when it cannot be read.
std::optional<std::string> ReadAll(int dirFd, const char* path);

// Not thread-safe; one writer.
class AtomicFile {
 public:
  // Creates temp in dirFd; path is what Commit renames it to.
  AtomicFile(int dirFd, const char* temp, const char* path);
  ~AtomicFile();  // removes temp unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void Append(std::string_view text);
  // Writes what is buffered, syncs and renames. False, errno set, when
  // anything failed since the file was created.
  bool Commit();

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  void Drain();
  const int dirFd;
  const char* const temp;
  const char* const path;
  int fd = -1;
  bool ok = false;
  std::string buffer;
};

}  // namespace drivlet::dataset
