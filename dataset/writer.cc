// The dataset writer: images first, catalog lines once their images are on
// disk, manifests after the lines.
#include "dataset/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "dataset/json.h"
#include "dataset/naming.h"
#include "dataset/set_scan.h"

namespace drivlet::dataset {

// One record set's folder. name and the fds are Write's own; the rest is
// guarded by muSets.
struct Writer::Set {
  std::string name;
  int setFd = -1;     // open while this is Write's current set
  int imagesFd = -1;  // likewise
  bool scanned = false;
  std::uint64_t nextIndex = 1;
  std::string pending;  // catalog lines not yet appended
  SetSummary summary;   // of the catalog once pending is appended
  bool dirty = false;   // pending or summary changed since the last Flush
};

namespace {

constexpr char kManifestTemp[] = ".manifest.json.tmp";

std::string Reason(int err) { return std::strerror(err); }

base::Error Fail(const char* what, const std::string& name, int err) {
  return base::Errorf("unable to %s %s: %s", what, name, Reason(err));
}

base::Result<std::uint64_t> StatvfsFree(int dirFd) {
  struct statvfs st;
  if (::fstatvfs(dirFd, &st) != 0) {
    return {0, base::Errorf("unable to read free space: %s", Reason(errno))};
  }
  return {static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, {}};
}

// Writes all of data to fd.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Renames from to to within dirFd unless to exists (EEXIST then).
int RenameNoReplace(int dirFd, const char* from, const char* to) {
  if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing name just the same.
  if (::linkat(dirFd, from, dirFd, to, 0) != 0) return errno;
  ::unlinkat(dirFd, from, 0);
  return 0;
}

}  // namespace

base::Result<std::unique_ptr<Writer>> Writer::Open(WriterOptions options) {
  auto fail = [&](int err) -> base::Result<std::unique_ptr<Writer>> {
    return {nullptr, base::Errorf("unable to open dataset folder %s: %s",
                                  options.dir, Reason(err))};
  };
  if (options.dir.empty()) return fail(ENOENT);
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return fail(ec.value());
  const int fd =
      ::open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  if (::faccessat(fd, ".", W_OK, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (!options.freeBytes) options.freeBytes = StatvfsFree;
  return {std::unique_ptr<Writer>(new Writer(std::move(options), fd)), {}};
}

Writer::Writer(WriterOptions options, int dirFd)
    : options(std::move(options)), dirFd(dirFd) {}

Writer::~Writer() {
  std::lock_guard<std::mutex> lock(muSets);
  for (auto& [name, set] : sets) {
    if (set->imagesFd >= 0) ::close(set->imagesFd);
    if (set->setFd >= 0) ::close(set->setFd);
  }
  ::close(dirFd);
}

void Writer::Warn(const std::string& msg) {
  if (options.log != nullptr) options.log->Log(log::Level::kWarning, msg);
}

bool Writer::SpaceLeft() {
  auto [free, err] = options.freeBytes(dirFd);
  if (err) {
    // Unknown space does not stop the writer; the write itself will tell.
    return true;
  }
  freeBytes.store(free);
  freeKnown.store(true);
  const bool low = free < options.minFreeBytes;
  const auto now = options.monotonic();
  if (low && !belowFloor) {
    belowFloor = true;
    lastFloorLog = now;
    belowFloorSinceLog = 1;
    Warn(base::Sprintf(
        "free space in %s is %s, below the floor of %s: records are not "
        "written until it is back",
        options.dir, FormatBytes(free), FormatBytes(options.minFreeBytes)));
  } else if (low) {
    ++belowFloorSinceLog;
    if (now - lastFloorLog >= kFloorReminder) {
      Warn(base::Sprintf(
          "free space in %s is still %s, below the floor of %s: %d records "
          "not written in the last minute",
          options.dir, FormatBytes(free), FormatBytes(options.minFreeBytes),
          belowFloorSinceLog));
      lastFloorLog = now;
      belowFloorSinceLog = 0;
    }
  } else if (belowFloor) {
    belowFloor = false;
    if (options.log != nullptr) {
      options.log->Infof(
          "free space in %s is %s, back above the floor of %s: writing "
          "records again",
          options.dir, FormatBytes(free), FormatBytes(options.minFreeBytes));
    }
  }
  return !low;
}

void Writer::Write(std::string_view payload) {
  const auto receivedAt = options.clock();
  Planned p = PlanRecord(payload);
  if (p.refusal != Refusal::kNone) {
    (p.refusal == Refusal::kUndecodable ? undecodable : refused)++;
    Warn(base::Sprintf("record not written: %v", p.err));
    return;
  }
  if (!SpaceLeft()) {
    ++skipped;
    return;
  }
  Set* set = SetFor(p.record->recordset());
  if (set == nullptr) {
    ++failed;
    return;
  }
  std::uint64_t index = 0;
  const std::string_view image = p.image;
  if (base::Error err = WriteImage(*set, image, index)) {
    ++failed;
    Warn(base::Sprintf("record not written: %v", err));
    return;
  }
  std::string line = CatalogLine(*p.record, index, receivedAt);
  {
    std::lock_guard<std::mutex> lock(muSets);
    set->pending += line;
    SetSummary& s = set->summary;
    std::string at;
    AppendRfc3339(at, receivedAt);
    if (s.count == 0) s.firstReceivedAt = at;
    s.lastReceivedAt = std::move(at);
    ++s.count;
    set->dirty = true;
  }
  ++records;
  bytes += image.size();
}

Writer::Set* Writer::SetFor(const std::string& name) {
  if (current != nullptr && current->name == name) return current;
  Set* set;
  {
    std::lock_guard<std::mutex> lock(muSets);
    std::unique_ptr<Set>& slot = sets[name];
    if (!slot) {
      slot = std::make_unique<Set>();
      slot->name = name;
    }
    set = slot.get();
  }
  // Only the current set keeps its folders open, so a stream of set ids
  // cannot run the process out of file descriptors.
  if (current != nullptr) {
    ::close(current->imagesFd);
    ::close(current->setFd);
    current->imagesFd = current->setFd = -1;
    current = nullptr;
  }
  if (base::Error err = OpenSet(*set)) {
    Warn(base::Sprintf("record not written: %v", err));
    return nullptr;
  }
  current = set;
  return set;
}

base::Error Writer::OpenSet(Set& set) {
  const std::string& name = set.name;
  bool made = ::mkdirat(dirFd, name.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return Fail("make folder", name, errno);
  set.setFd = ::openat(dirFd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (set.setFd < 0) return Fail("open folder", name, errno);
  if (::mkdirat(set.setFd, kImagesDir, 0755) != 0 && errno != EEXIST) {
    return Fail("make folder", name + "/" + kImagesDir, errno);
  }
  set.imagesFd = ::openat(set.setFd, kImagesDir,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (set.imagesFd < 0) {
    const int err = errno;
    ::close(set.setFd);
    set.setFd = -1;
    return Fail("open folder", name + "/" + kImagesDir, err);
  }
  if (!set.scanned) {
    if (base::Error err = Scan(set)) return err;
    set.scanned = true;
    ++nSets;
  }
  return {};
}

base::Error Writer::Scan(Set& set) {
  auto [scanned, err] = ScanSet(set.setFd, set.imagesFd, set.name);
  if (err) return err;
  if (scanned.cutLine) {
    Warn(
        base::Sprintf("catalog of record set %s ends in a cut line; it is "
                      "dropped",
                      set.name));
  }
  std::lock_guard<std::mutex> lock(muSets);
  set.nextIndex = scanned.nextIndex;
  set.summary = std::move(scanned.summary);
  return {};
}

base::Error Writer::WriteImage(Set& set, std::string_view image,
                               std::uint64_t& index) {
  // An existing image (from a run whose catalog line was lost) is never
  // overwritten: the record takes the next free number.
  for (;;) {
    index = set.nextIndex++;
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
      fd = ::openat(set.imagesFd, temp.c_str(), flags | O_DIRECT, 0644);
      if (fd < 0 && errno == EINVAL) {
        directIo = false;  // the file system has no direct I/O
        head = 0;
      }
    }
    if (fd < 0) fd = ::openat(set.imagesFd, temp.c_str(), flags, 0644);
    if (fd < 0) return Fail("create", set.name + "/" + path, errno);
    const bool written = WriteFile(fd, image, head);
    const int writeErr = errno;
    if (::close(fd) != 0 || !written) {
      const int err = written ? errno : writeErr;
      ::unlinkat(set.imagesFd, temp.c_str(), 0);
      return Fail("write", set.name + "/" + path, err);
    }
    const int err = RenameNoReplace(set.imagesFd, temp.c_str(), file.c_str());
    if (err == 0) return {};
    ::unlinkat(set.imagesFd, temp.c_str(), 0);
    if (err != EEXIST) return Fail("rename", set.name + "/" + path, err);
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
    const ssize_t n = ::write(fd, direct.get(), head);
    if (n > 0) done = static_cast<std::size_t>(n);
    if (n < 0 && errno == EINVAL) directIo = false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT);
  }
  return WriteAll(fd, image.substr(done));
}

void Writer::Flush() {
  std::lock_guard<std::mutex> flushLock(muFlush);
  struct Work {
    Set* set;
    std::string lines;
    SetSummary summary;
  };
  std::vector<Work> work;
  {
    std::lock_guard<std::mutex> lock(muSets);
    for (auto& [name, set] : sets) {
      if (!set->dirty) continue;
      work.push_back({set.get(), std::move(set->pending), set->summary});
      set->pending.clear();
      set->dirty = false;
    }
  }
  if (work.empty()) return;
  // The lines name images written before them; those reach the disk
  // first, so a cut leaves no line without its image.
  if (::syncfs(dirFd) != 0) {
    Warn(base::Sprintf("unable to sync %s: %s", options.dir, Reason(errno)));
  }
  for (Work& w : work) {
    const std::string& name = w.set->name;
    const std::string catalog = name + "/" + kCatalogFile;
    const int fd =
        ::openat(dirFd, catalog.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && WriteAll(fd, w.lines) && ::fdatasync(fd) == 0;
    int err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      Warn(base::Sprintf("unable to append to %s: %s; trying again", catalog,
                         Reason(err)));
      std::lock_guard<std::mutex> lock(muSets);
      w.set->pending.insert(0, w.lines);
      w.set->dirty = true;
      continue;
    }
    const std::string temp = name + "/" + kManifestTemp;
    const std::string manifest = name + "/" + kManifestFile;
    const int mfd =
        ::openat(dirFd, temp.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    ok = mfd >= 0 && WriteAll(mfd, ManifestText(w.summary));
    err = errno;
    if (mfd >= 0 && ::close(mfd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && ::renameat(dirFd, temp.c_str(), dirFd, manifest.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      Warn(base::Sprintf("unable to write %s: %s", manifest, Reason(err)));
      std::lock_guard<std::mutex> lock(muSets);
      w.set->dirty = true;
    }
  }
}

void Writer::Close() {
  Flush();
  if (::syncfs(dirFd) != 0) {
    Warn(base::Sprintf("unable to sync %s: %s", options.dir, Reason(errno)));
  }
}

Stats Writer::Snapshot() const {
  Stats s;
  s.sets = nSets.load();
  s.records = records.load();
  s.bytes = bytes.load();
  s.undecodable = undecodable.load();
  s.refused = refused.load();
  s.belowFloor = skipped.load();
  s.failed = failed.load();
  s.freeBytes = freeBytes.load();
  s.freeKnown = freeKnown.load();
  return s;
}

}  // namespace drivlet::dataset
