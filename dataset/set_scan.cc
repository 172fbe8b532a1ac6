// The state a record set's folder keeps from earlier runs.
#include "dataset/set_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "dataset/naming.h"

namespace drivlet::dataset {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

base::Result<ScannedSet> Failed(const char* what, const std::string& name,
                                int err) {
  return {{},
          base::Errorf("unable to %s %s: %s", what, name, std::strerror(err))};
}

// The value of "key":"..." in one of our own catalog lines; keys cannot
// occur unescaped inside a value, so the last match is the key.
std::string StringField(std::string_view line, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const std::size_t at = line.rfind(needle);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + needle.size();
  const std::size_t end = line.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(line.substr(start, end - start));
}

// The index of a catalog line ({"index":N,...}); 0 if it has none.
std::uint64_t IndexField(std::string_view line) {
  constexpr std::string_view kPrefix = "{\"index\":";
  if (line.substr(0, kPrefix.size()) != kPrefix) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = kPrefix.size(); i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(line[i] - '0');
  }
  return n;
}

}  // namespace

// A set continues after its highest index, in its catalog or among its
// images; a line cut short by a crash is dropped, as are temporary images.
base::Result<ScannedSet> ScanSet(int setFd, int imagesFd,
                                 const std::string& name) {
  ScannedSet out;
  std::uint64_t highest = 0;
  const int dupFd = ::dup(imagesFd);
  if (DIR* d = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view file = e->d_name;
      highest = std::max(highest, ImageIndex(file));
      if (file.size() > 4 && file[0] == '.' &&
          file.substr(file.size() - 4) == ".tmp") {
        ::unlinkat(imagesFd, e->d_name, 0);
      }
    }
    ::closedir(d);
  } else if (dupFd >= 0) {
    ::close(dupFd);
  }

  SetSummary summary;
  const int fd = ::openat(setFd, kCatalogFile, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    return Failed("open", name + "/" + kCatalogFile, errno);
  }
  if (fd >= 0) {
    std::string chunk(kReadChunk, '\0'), line, last;
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return Failed("read", name + "/" + kCatalogFile, err);
      }
      if (n == 0) break;
      size += n;
      std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
        line.append(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
        if (summary.count++ == 0) {
          summary.firstReceivedAt = StringField(line, "received_at");
        }
        last.swap(line);
        line.clear();
      }
      line.append(rest);
    }
    if (!line.empty()) {
      out.cutLine = true;
      if (::ftruncate(fd, size - static_cast<off_t>(line.size())) != 0) {
        const int err = errno;
        ::close(fd);
        return Failed("cut", name + "/" + kCatalogFile, err);
      }
    }
    ::close(fd);
    if (summary.count > 0) {
      summary.lastReceivedAt = StringField(last, "received_at");
      highest = std::max(highest, IndexField(last));
    }
  }
  out.nextIndex = highest + 1;
  out.summary = std::move(summary);
  return {out, {}};
}

}  // namespace drivlet::dataset
