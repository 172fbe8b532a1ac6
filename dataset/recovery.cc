// One record set examined line by line and image by image, and mended.
#include "dataset/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "dataset/catalog.h"
#include "dataset/catalog_read.h"
#include "dataset/json.h"
#include "dataset/naming.h"

namespace drivlet::dataset {
namespace {

constexpr char kManifestTemp[] = ".manifest.json.tmp";
constexpr char kCatalogTemp[] = ".catalog.jsonl.tmp";
constexpr char kOrphansDir[] = "orphans";
// How far back a line's steering frame is looked for among earlier lines.
constexpr std::size_t kSteeringLookBack = 256;

std::string Reason(int err) { return std::strerror(err); }

bool IsTemporary(std::string_view file) {
  return file.size() > 4 && file[0] == '.' &&
         file.substr(file.size() - 4) == ".tmp";
}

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

// A file written under a temporary name and renamed over its own once
// complete and synced.
class AtomicFile {
 public:
  AtomicFile(int dirFd, const char* temp, const char* path)
      : dirFd(dirFd), temp(temp), path(path) {
    fd = ::openat(dirFd, temp,
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    ok = fd >= 0;
  }
  ~AtomicFile() {
    if (fd >= 0) ::close(fd);
    if (fd >= 0 || !ok) ::unlinkat(dirFd, temp, 0);
  }
  void Append(std::string_view text) {
    buffer.append(text);
    if (buffer.size() >= kBuffer) Drain();
  }
  // False, errno set, when anything failed.
  bool Commit() {
    Drain();
    ok = ok && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    fd = -1;
    ok = ok && ::renameat(dirFd, temp, dirFd, path) == 0;
    return ok;
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  void Drain() {
    std::string_view rest = buffer;
    while (ok && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer.clear();
  }
  const int dirFd;
  const char* const temp;
  const char* const path;
  int fd = -1;
  bool ok = false;
  std::string buffer;
};

// The steering age of lines read back: the frame's creation time minus
// that of the steering's frame, when that frame is among the lines just
// before (a writer knows it from the record itself).
class SteeringAges {
 public:
  std::optional<double> Of(const CatalogEntry& e,
                           std::optional<std::int64_t> created) {
    std::optional<double> age;
    if (created) {
      for (const auto& [id, at] : recent) {
        if (!id.empty() && id == e.steeringFrameId && at) {
          age = static_cast<double>(*created - *at) / 1e6;
        }
      }
    }
    recent[next] = {e.frameId, created};
    next = (next + 1) % recent.size();
    return age;
  }

 private:
  std::array<std::pair<std::string, std::optional<std::int64_t>>,
             kSteeringLookBack>
      recent;
  std::size_t next = 0;
};

std::optional<std::int64_t> Nanos(const std::string& t) {
  std::int64_t ns;
  if (t.empty() || !ParseRfc3339(t, ns)) return std::nullopt;
  return ns;
}

// The examination of one set: what was found, what was done.
struct Examination {
  const std::string& name;
  const CheckOptions& options;
  SetReport& report;
  int setFd = -1, imagesFd = -1;

  void Problem(std::string text) { report.problems.push_back(std::move(text)); }
  void Repaired(std::string text) { report.repairs.push_back(std::move(text)); }
  void Left(std::string text) { report.remaining.push_back(std::move(text)); }

  void Temporaries();
  bool Catalog(SetState& state, const std::optional<Manifest>& old,
               std::vector<std::uint64_t>& kept, bool& dropped);
  void Orphans(const std::vector<std::uint64_t>& kept);
  void ManifestFile(SetState& state, const std::optional<Manifest>& old,
                    bool oldPresent, bool dropped);
};

void Examination::Temporaries() {
  auto remove = [&](int fd, const std::string& file, const std::string& shown) {
    Problem("stray temporary file " + shown);
    if (!options.repair) return;
    if (::unlinkat(fd, file.c_str(), 0) == 0) {
      Repaired("removed " + shown);
    } else {
      Left(base::Sprintf("unable to remove %s: %s", shown, Reason(errno)));
    }
  };
  std::vector<std::string> found;
  if (imagesFd >= 0) {
    const int dupFd = ::dup(imagesFd);
    if (DIR* d = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr) {
      ::rewinddir(d);  // the duplicate shares the position of earlier reads
      while (const dirent* e = ::readdir(d)) {
        if (IsTemporary(e->d_name)) found.emplace_back(e->d_name);
      }
      ::closedir(d);
    } else if (dupFd >= 0) {
      ::close(dupFd);
    }
  }
  std::sort(found.begin(), found.end());
  for (const std::string& f : found) {
    remove(imagesFd, f, std::string(kImagesDir) + "/" + f);
  }
  for (const char* temp : {kCatalogTemp, kManifestTemp}) {
    struct stat st;
    if (::fstatat(setFd, temp, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      remove(setFd, temp, temp);
    }
  }
}

// Reads the catalog line by line: keeps, rewrites or drops each (kept gets
// the kept indexes), then with repair cuts or rewrites the file. False when
// there is no catalog to read.
bool Examination::Catalog(SetState& state, const std::optional<Manifest>& old,
                          std::vector<std::uint64_t>& kept, bool& dropped) {
  const int fd = ::openat(setFd, kCatalogFile,
                          (options.repair ? O_RDWR : O_RDONLY) | O_CLOEXEC |
                              O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) {
      Problem(base::Sprintf("unable to open %s: %s", kCatalogFile, Reason(err)));
      Left(report.problems.back());
      return false;
    }
    Problem(base::Sprintf("no %s", kCatalogFile));
    if (!options.repair) return false;
    const int made = ::openat(setFd, kCatalogFile,
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made >= 0 && ::fdatasync(made) == 0 && ::close(made) == 0) {
      Repaired(base::Sprintf("made an empty %s", kCatalogFile));
    } else {
      Left(base::Sprintf("unable to make %s: %s", kCatalogFile, Reason(errno)));
    }
    return false;
  }
  // Run starts the old manifest knows of; the history finds the first and
  // the repeated frames itself.
  std::map<std::uint64_t, std::string> starts;
  if (old) {
    for (const Run& r : old->runs) {
      if (r.reason != kFirstRecord && r.reason != kRepeatedFrame) {
        starts[r.firstIndex] = r.reason;
      }
    }
  }
  struct Change {
    std::uint64_t offset;
    std::string replacement;  // empty: the line goes
  };
  std::vector<Change> changes;
  std::uint64_t lineNo = 0, last = 0, keptEnd = 0;
  SteeringAges ages;
  const auto extent = ForEachLine(
      fd, name + "/" + kCatalogFile,
      [&](std::string_view line, std::uint64_t offset) {
        ++lineNo;
        CatalogEntry e;
        base::Error err = ReadCatalogLine(line, e);
        const std::string at = base::Sprintf("line %d: ", lineNo);
        std::string replacement;
        if (err && err.Text().rfind("keys out of order", 0) == 0) {
          Problem(at + err.Text());
          replacement = EntryLine(e);
        } else if (err) {
          Problem(at + err.Text());
          changes.push_back({offset, ""});
          return;
        }
        if (e.index <= last) {
          Problem(base::Sprintf("%sindex %d repeats or goes back (after %d)",
                                at, e.index, last));
          changes.push_back({offset, ""});
          return;
        }
        const std::string file = e.image.substr(sizeof kImagesDir);
        struct stat st;
        if (imagesFd < 0 ||
            ::fstatat(imagesFd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          Problem(at + "image " + e.image + " missing");
          changes.push_back({offset, ""});
          return;
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (options.verifyImages) {
          std::uint64_t read = 0;
          const int image =
              ::openat(imagesFd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
          char buf[64 * 1024];
          ssize_t n = image < 0 ? -1 : 0;
          while (image >= 0 && (n = ::read(image, buf, sizeof buf)) > 0) {
            read += static_cast<std::uint64_t>(n);
          }
          if (n < 0) {
            Problem(base::Sprintf("%simage %s unreadable: %s", at, e.image,
                                  Reason(errno)));
            Left(report.problems.back());
          }
          if (image >= 0) ::close(image);
          size = std::min(size, read);
        }
        if (e.imageBytes && size < *e.imageBytes) {
          Problem(base::Sprintf("%simage %s is short: %d of %d bytes", at,
                                e.image, size, *e.imageBytes));
          changes.push_back({offset, ""});
          return;
        }
        if (e.imageBytes && size > *e.imageBytes) {
          Problem(base::Sprintf("%simage %s is %d bytes, the line says %d", at,
                                e.image, size, *e.imageBytes));
          Left(report.problems.back());
        }
        if (e.index != last + 1) {
          Problem(base::Sprintf("%sindex gap: %d after %d", at, e.index, last));
          Left(report.problems.back());
        }
        if (!replacement.empty()) changes.push_back({offset, replacement});
        last = e.index;
        keptEnd = offset + line.size() + 1;
        kept.push_back(e.index);
        HistoryEntry h;
        h.index = e.index;
        h.receivedAt = e.receivedAt;
        h.receivedNs = Nanos(e.receivedAt);
        h.createdNs = Nanos(e.createdAt);
        h.frameKey = FrameKey(e.frameName, e.frameId);
        h.steeringAgeMs = ages.Of(e, h.createdNs);
        const auto start = starts.find(e.index);
        state.history.Add(h, start == starts.end() || kept.size() == 1
                                 ? nullptr
                                 : start->second.c_str());
      });
  report.lines = kept.size();
  state.nextIndex = last + 1;
  if (extent.err) {
    Problem(extent.err.Text());
    Left(extent.err.Text());
    ::close(fd);
    return true;
  }
  const CatalogExtent& x = extent.value;
  if (x.size > x.complete) {
    Problem(base::Sprintf("catalog ends in a torn line of %d bytes",
                          x.size - x.complete));
  }
  dropped = !changes.empty() || x.size > keptEnd;
  if (!options.repair || !dropped) {
    ::close(fd);
    return true;
  }
  // Only a tail to go: cut it. Else copy the kept lines to a new catalog.
  const bool tailOnly = std::all_of(changes.begin(), changes.end(),
                                    [&](const Change& c) {
                                      return c.replacement.empty() &&
                                             c.offset >= keptEnd;
                                    });
  if (tailOnly) {
    if (::ftruncate(fd, static_cast<off_t>(keptEnd)) == 0 &&
        ::fdatasync(fd) == 0) {
      Repaired(base::Sprintf("cut %s to its %d good lines (%d bytes dropped)",
                             kCatalogFile, kept.size(), x.size - keptEnd));
    } else {
      Left(base::Sprintf("unable to cut %s: %s", kCatalogFile, Reason(errno)));
    }
    ::close(fd);
    return true;
  }
  AtomicFile out(setFd, kCatalogTemp, kCatalogFile);
  std::size_t next = 0;
  const auto copied = ForEachLine(
      fd, name + "/" + kCatalogFile,
      [&](std::string_view line, std::uint64_t offset) {
        if (next < changes.size() && changes[next].offset == offset) {
          out.Append(changes[next++].replacement);
        } else if (offset < keptEnd) {
          out.Append(line);
          out.Append("\n");
        }
      });
  ::close(fd);
  if (!copied.err && out.Commit()) {
    Repaired(base::Sprintf("rewrote %s with its %d good lines", kCatalogFile,
                           kept.size()));
  } else {
    Left(base::Sprintf("unable to rewrite %s: %s", kCatalogFile,
                       copied.err ? copied.err.Text() : Reason(errno)));
  }
  return true;
}

// Images without a kept line go to orphans/, under their own name or, when
// that is taken, with -1, -2... before the suffix.
void Examination::Orphans(const std::vector<std::uint64_t>& kept) {
  if (imagesFd < 0) return;
  std::vector<std::string> orphans;
  const int dupFd = ::dup(imagesFd);
  if (DIR* d = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr) {
    ::rewinddir(d);  // the duplicate shares the position of earlier reads
    while (const dirent* e = ::readdir(d)) {
      const std::uint64_t index = ImageIndex(e->d_name);
      if (index != 0 &&
          !std::binary_search(kept.begin(), kept.end(), index)) {
        orphans.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  } else if (dupFd >= 0) {
    ::close(dupFd);
  }
  std::sort(orphans.begin(), orphans.end());
  for (const std::string& file : orphans) {
    const std::string shown = std::string(kImagesDir) + "/" + file;
    Problem("image " + shown + " has no catalog line");
    if (!options.repair) continue;
    if (::mkdirat(setFd, kOrphansDir, 0755) != 0 && errno != EEXIST) {
      Left(base::Sprintf("unable to make %s: %s", kOrphansDir, Reason(errno)));
      continue;
    }
    const std::string stem = file.substr(0, file.size() - 4);
    int err = 0;
    std::string target;
    for (int n = 0; n < 1000; ++n) {
      target = std::string(kOrphansDir) + "/" +
               (n == 0 ? file : stem + "-" + std::to_string(n) + ".jpg");
      err = ::renameat2(imagesFd, file.c_str(), setFd, target.c_str(),
                        RENAME_NOREPLACE) == 0
                ? 0
                : errno;
      if (err != EEXIST) break;
    }
    if (err == 0) {
      Repaired("moved " + shown + " to " + target);
    } else {
      Left(base::Sprintf("unable to move %s: %s", shown, Reason(err)));
    }
  }
}

// The manifest the kept lines give, with the old one's refused counts and
// outages (and its steering ages, when no line went); written when missing
// or disagreeing.
void Examination::ManifestFile(SetState& state,
                               const std::optional<Manifest>& old,
                               bool oldPresent, bool dropped) {
  Manifest want;
  state.history.Fill(want);
  if (old) {
    want.refused = old->refused;
    want.outages = old->outages;
    if (!dropped && old->count == want.count && old->ageMax) {
      want.ageP50 = old->ageP50;
      want.ageP99 = old->ageP99;
      want.ageMax = old->ageMax;
    } else if (old->ageMax && (!want.ageMax || *old->ageMax > *want.ageMax)) {
      want.ageMax = old->ageMax;
    }
  }
  state.earlier.refused = want.refused;
  state.earlier.outages = want.outages;
  const std::size_t before = report.problems.size();
  if (!oldPresent) {
    Problem(base::Sprintf("no %s", kManifestFile));
  } else if (!old) {
    Problem(base::Sprintf("%s is not a manifest", kManifestFile));
  } else {
    if (old->count != want.count) {
      Problem(base::Sprintf("manifest count is %d, the catalog has %d lines",
                            old->count, want.count));
    }
    if (old->firstReceivedAt != want.firstReceivedAt ||
        old->lastReceivedAt != want.lastReceivedAt) {
      Problem(base::Sprintf(
          "manifest received times %s to %s, the catalog's %s to %s",
          old->firstReceivedAt.empty() ? "null" : old->firstReceivedAt,
          old->lastReceivedAt.empty() ? "null" : old->lastReceivedAt,
          want.firstReceivedAt.empty() ? "null" : want.firstReceivedAt,
          want.lastReceivedAt.empty() ? "null" : want.lastReceivedAt));
    }
    const bool runsCover =
        old->runs.empty() ||
        (old->runs.front().firstIndex == (want.runs.empty()
                                              ? 0
                                              : want.runs.front().firstIndex) &&
         old->runs.back().lastIndex ==
             (want.runs.empty() ? 0 : want.runs.back().lastIndex));
    if (!runsCover && want.count > 0) {
      Problem("manifest runs do not cover the catalog");
    }
  }
  if (!options.repair || (report.problems.size() == before && !dropped)) {
    return;
  }
  AtomicFile out(setFd, kManifestTemp, kManifestFile);
  out.Append(ManifestText(want));
  if (out.Commit()) {
    Repaired(base::Sprintf("rewrote %s (count %d)", kManifestFile, want.count));
  } else {
    Left(base::Sprintf("unable to write %s: %s", kManifestFile, Reason(errno)));
  }
}

}  // namespace

SetReport ExamineSet(int dirFd, const std::string& name,
                     const CheckOptions& options, SetState* state) {
  SetReport report;
  report.name = name;
  SetState local;
  SetState& s = state != nullptr ? *state : local;
  s = SetState();
  Examination x{name, options, report};
  x.setFd = ::openat(dirFd, name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (x.setFd < 0) {
    x.Problem(base::Sprintf("unable to open record set %s: %s", name,
                            Reason(errno)));
    x.Left(report.problems.back());
    return report;
  }
  s.exists = true;
  x.imagesFd = ::openat(x.setFd, kImagesDir,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  x.Temporaries();
  const std::optional<std::string> text = ReadAll(x.setFd, kManifestFile);
  const std::optional<Manifest> old =
      text ? ParseManifest(*text) : std::nullopt;
  std::vector<std::uint64_t> kept;
  bool dropped = false;
  x.Catalog(s, old, kept, dropped);
  x.Orphans(kept);
  x.ManifestFile(s, old, text.has_value(), dropped);
  if (!options.repair) report.remaining = report.problems;
  if (x.imagesFd >= 0) ::close(x.imagesFd);
  ::close(x.setFd);
  return report;
}

}  // namespace drivlet::dataset
