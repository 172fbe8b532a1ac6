// The dataset writer: each image renamed into place, then its catalog line
// appended; syncs and manifests once a second.
#include "dataset/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "dataset/check.h"
#include "dataset/file_ops.h"
#include "dataset/history.h"
#include "dataset/json.h"
#include "dataset/naming.h"
#include "dataset/recovery.h"
#include "dataset/writer_set.h"

namespace drivlet::dataset {
namespace {

// The catalog size of a set not opened yet by this writer.
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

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
  auto [lock, err] = FolderLock::Take(options.dir);
  if (err) {
    ::close(fd);
    return {nullptr, err};
  }
  if (!options.freeBytes) options.freeBytes = StatvfsFree;
  std::unique_ptr<Writer> w(new Writer(std::move(options), fd, std::move(lock)));
  w->floor.Allows(fd, 0);
  w->Recover();
  return {std::move(w), {}};
}

Writer::Writer(WriterOptions options, int dirFd,
               std::unique_ptr<FolderLock> lock)
    : options(std::move(options)),
      fs(this->options.fs != nullptr ? *this->options.fs : PosixFileSystem()),
      dirFd(dirFd),
      lock(std::move(lock)),
      floor({this->options.dir, this->options.minFreeBytes,
             this->options.freeBytes, this->options.monotonic,
             this->options.log}) {}

Writer::~Writer() {
  base::MutexLock l(muSets);
  for (auto& [name, set] : sets) {
    for (int fd : {set->catalogFd, set->imagesFd, set->setFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(dirFd);
}

void Writer::Warn(const std::string& msg) {
  if (options.log != nullptr) options.log->Log(log::Level::kWarning, msg);
}

// Every set of the folder, mended as a checker's repair would, so that
// whatever a crash left is dealt with before the first record comes.
void Writer::Recover() {
  RemoveSetTemp();
  CheckOptions repair;
  repair.repair = true;
  for (const std::string& name : ListSets(options.dir)) {
    const SetReport r = ExamineSet(dirFd, name, repair, nullptr);
    // What repair cannot mend (an index gap) is for the checker to tell:
    // a set is named only when something was done to it.
    if (r.repairs.empty()) continue;
    std::string text;
    for (const std::string& s : r.repairs) text += (text.empty() ? "" : "; ") + s;
    for (const std::string& s : r.remaining) {
      text += (text.empty() ? "left: " : "; left: ") + s;
    }
    Warn(base::Sprintf("record set %s recovered (%d lines): %s", name, r.lines,
                       text));
  }
}

void Writer::Write(std::string_view payload) {
  const auto receivedAt = options.clock();
  Planned p = PlanRecord(payload);
  if (p.refusal != Refusal::kNone) {
    const bool undecoded = p.refusal == Refusal::kUndecodable;
    (undecoded ? undecodable : refused)++;
    // They name no set: the one being written counts them.
    CountRefusal(current, undecoded ? &RefusedCounts::undecodable
                                    : &RefusedCounts::unsafeName);
    Warn(base::Sprintf("record not written: %v", p.err));
    return;
  }
  const std::string& name = p.record->recordset();
  Set* known = current != nullptr && current->name == name ? current : nullptr;
  if (!floor.Allows(dirFd, p.image.size())) {
    ++skipped;
    CountRefusal(known, &RefusedCounts::belowFloor);
    return;
  }
  int errNo = 0;
  Set* set = SetFor(name, errNo);
  if (set == nullptr) {
    ++failed;
    if (errNo == ENOSPC) floor.Full(dirFd);
    return;
  }
  std::uint64_t index = 0;
  if (base::Error err = WriteImage(*set, p.image, index, errNo)) {
    ++failed;
    CountRefusal(set, &RefusedCounts::writeFailed);
    if (errNo == ENOSPC) {
      floor.Full(dirFd);
    } else {
      Warn(base::Sprintf("record not written: %v", err));
    }
    return;
  }
  const std::string line =
      CatalogLine(*p.record, index, receivedAt, p.image.size());
  if (const int err = AppendLine(*set, line)) {
    // The record goes whole: its image, and its index to the next one.
    fs.UnlinkAt(set->imagesFd, ImagePath(index).substr(sizeof kImagesDir).c_str(),
                0);
    ++failed;
    CountRefusal(set, &RefusedCounts::writeFailed);
    if (err == ENOSPC) {
      floor.Full(dirFd);
    } else {
      Warn(base::Sprintf("record not written: unable to append to %s/%s: %s",
                         name, kCatalogFile, Reason(err)));
    }
    return;
  }
  set->nextIndex = index + 1;
  Keep(*set, *p.record, index, line);
  ++records;
  bytes += p.image.size();
}

int Writer::AppendLine(Set& set, const std::string& line) {
  // What a failed append left is cut first: a line is never written twice
  // nor joined to the start of another.
  if (set.cutNeeded) {
    if (fs.Ftruncate(set.catalogFd, static_cast<off_t>(set.catalogSize)) != 0) {
      return errno;
    }
    set.cutNeeded = false;
  }
  std::size_t done = 0;
  if (WriteAll(fs, set.catalogFd, line, &done)) {
    set.catalogSize += line.size();
    return 0;
  }
  const int err = errno;
  if (done > 0 &&
      fs.Ftruncate(set.catalogFd, static_cast<off_t>(set.catalogSize)) != 0) {
    set.cutNeeded = true;
  }
  return err;
}

Writer::Set* Writer::SetFor(const std::string& name, int& errNo) {
  if (current != nullptr && current->name == name) return current;
  Set* set;
  {
    base::MutexLock l(muSets);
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
    for (int* fd : {&current->catalogFd, &current->imagesFd, &current->setFd}) {
      ::close(*fd);
      *fd = -1;
    }
    current = nullptr;
  }
  errno = 0;
  if (base::Error err = OpenSet(*set)) {
    errNo = errno;
    // A full disk has its own lines (the space floor's).
    if (errNo != ENOSPC) Warn(base::Sprintf("record not written: %v", err));
    for (int* fd : {&set->catalogFd, &set->imagesFd, &set->setFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return nullptr;
  }
  current = set;
  AttachOutages(*set);
  return set;
}

// A new set's folder is made whole under a temporary name, its catalog and
// manifest in it, and renamed into place: no reader ever finds a set
// folder without them.
base::Error Writer::MakeSet(Set& set) {
  const std::string& name = set.name;
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
  RemoveSetTemp();
  const std::string catalog = std::string(kSetTemp) + "/" + kCatalogFile;
  int fd = -1;
  int err = 0;
  if (fs.MkdirAt(dirFd, kSetTemp, 0755) != 0 ||
      (fd = fs.OpenAt(dirFd, catalog.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) < 0 ||
      fs.Close(fd) != 0) {
    err = errno;
  } else {
    err = WriteReplacing(fs, dirFd, std::string(kSetTemp) + "/" + kManifestTemp,
                         std::string(kSetTemp) + "/" + kManifestFile,
                         ManifestText(Manifest()));
  }
  if (err == 0 &&
      fs.RenameAt2(dirFd, kSetTemp, dirFd, name.c_str(), RENAME_NOREPLACE) != 0 &&
      errno != EEXIST) {
    err = errno;
  }
  RemoveSetTemp();
  errno = err;
  return err == 0 ? base::Error() : Fail("make record set", name, err);
}

// What MakeSet leaves when cut short.
void Writer::RemoveSetTemp() {
  for (const char* file : {kCatalogFile, kManifestFile, kManifestTemp}) {
    fs.UnlinkAt(dirFd, (std::string(kSetTemp) + "/" + file).c_str(), 0);
  }
  fs.UnlinkAt(dirFd, kSetTemp, AT_REMOVEDIR);
}

base::Error Writer::OpenSet(Set& set) {
  const std::string& name = set.name;
  if (!set.resumed) {
    if (base::Error err = MakeSet(set)) return err;
    // A set of an earlier run goes on from what its folder holds (mended
    // as at start-up, should anything have changed since).
    SetState state;
    CheckOptions repair;
    repair.repair = true;
    ExamineSet(dirFd, name, repair, &state);
    {
      base::MutexLock l(set.mu);
      set.history = std::move(state.history);
      set.earlier.refused = state.earlier.refused;
      set.earlier.outages = std::move(state.earlier.outages);
      set.dirty = true;
    }
    set.nextIndex = state.nextIndex;
    set.generation = kResumed;
    set.resumed = true;
    set.catalogSize = kUnknownSize;
    ++nSets;
  }
  set.setFd = ::openat(dirFd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (set.setFd < 0) return Fail("open folder", name, errno);
  if (fs.MkdirAt(set.setFd, kImagesDir, 0755) != 0 && errno != EEXIST) {
    return Fail("make folder", name + "/" + kImagesDir, errno);
  }
  set.imagesFd = ::openat(set.setFd, kImagesDir,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (set.imagesFd < 0) {
    return Fail("open folder", name + "/" + kImagesDir, errno);
  }
  set.catalogFd = fs.OpenAt(set.setFd, kCatalogFile,
                            O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0);
  struct stat st;
  if (set.catalogFd < 0 || ::fstat(set.catalogFd, &st) != 0) {
    return Fail("open", name + "/" + kCatalogFile, errno);
  }
  // Opened again, the catalog must be as long as its complete lines: what
  // a failed append left is cut first (a shorter one is taken as it is).
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (set.catalogSize == kUnknownSize || size < set.catalogSize) {
    set.catalogSize = size;
  }
  set.cutNeeded = size > set.catalogSize;
  return {};
}

void Writer::Flush() {
  base::MutexLock flushLock(muFlush);
  struct Work {
    Set* set;
    std::string manifest;
  };
  std::vector<Work> work;
  {
    base::MutexLock l(muSets);
    for (auto& [name, set] : sets) {
      base::MutexLock sl(set->mu);
      if (!set->dirty) continue;
      // Taken before the sync, a manifest counts no line the sync misses.
      Manifest m;
      set->history.Fill(m);
      m.refused = set->earlier.refused;
      m.outages = set->earlier.outages;
      work.push_back({set.get(), ManifestText(m)});
      set->dirty = false;
    }
  }
  if (work.empty()) return;
  std::vector<std::string> failures;
  // Images, then the catalog lines that name them, then the manifests: a
  // power cut leaves no line whose image is not on disk, and a line whose
  // image came out short is told by its image_bytes.
  if (fs.Syncfs(dirFd) != 0) {
    failures.push_back(
        base::Sprintf("unable to sync %s: %s", options.dir, Reason(errno)));
  }
  for (const Work& w : work) {
    const std::string& name = w.set->name;
    const std::string catalog = name + "/" + kCatalogFile;
    const int fd =
        fs.OpenAt(dirFd, catalog.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0 || fs.Fdatasync(fd) != 0) {
      failures.push_back(
          base::Sprintf("unable to sync %s: %s", catalog, Reason(errno)));
    }
    if (fd >= 0) fs.Close(fd);
    if (const int err = WriteReplacing(fs, dirFd, name + "/" + kManifestTemp,
                                       name + "/" + kManifestFile,
                                       w.manifest)) {
      failures.push_back(base::Sprintf("unable to write %s/%s: %s", name,
                                       kManifestFile, Reason(err)));
      base::MutexLock l(w.set->mu);
      w.set->dirty = true;
    }
  }
  // A failure that lasts (a full disk) is told once, not every second.
  for (const std::string& text : failures) {
    if (std::find(flushFailures.begin(), flushFailures.end(), text) ==
        flushFailures.end()) {
      Warn(text);
    }
  }
  flushFailures = std::move(failures);
}

void Writer::Close() {
  Flush();
  if (fs.Syncfs(dirFd) != 0) {
    Warn(base::Sprintf("unable to sync %s: %s", options.dir, Reason(errno)));
  }
}

}  // namespace drivlet::dataset
