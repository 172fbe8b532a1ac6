// A set's catalog examined line by line, and cut or rewritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "dataset/atomic_file.h"
#include "dataset/catalog_read.h"
#include "dataset/history.h"
#include "dataset/json.h"
#include "dataset/naming.h"
#include "dataset/recovery_steps.h"

namespace drivlet::dataset {
namespace {

// How far back a line's steering frame is looked for among earlier lines.
constexpr std::size_t kSteeringLookBack = 256;

std::string Reason(int err) { return std::strerror(err); }

// An empty time and one that does not parse both give nullopt, so later steps see one kind of
// "unknown" and never an unset ns.
std::optional<std::int64_t> Nanos(const std::string& t) {
  std::int64_t ns;
  if (t.empty() || !ParseRfc3339(t, ns)) return std::nullopt;
  return ns;
}

// The steering age of lines read back: the frame's creation time minus
// that of the steering's frame, when that frame is among the lines just
// before (a writer knows it from the record itself).
class SteeringAges {
 public:
  // Searches first and remembers e afterwards, so a line cannot match its own frame. Times are in
  // nanoseconds and the age in milliseconds: a frame created 45,000,000 ns after the steering's
  // frame gives 45.0.
  std::optional<double> Of(const CatalogEntry& e,
                           std::optional<std::int64_t> created) {
    std::optional<double> age;
    if (created) {
      for (const auto& [id, at] : recent) {
        // Unfilled slots have an empty id, as may lines without a frame; without the empty() test
        // a line naming no steering frame would match them.
        if (!id.empty() && id == e.steeringFrameId && at) {
          age = static_cast<double>(*created - *at) / 1e6;
        }
      }
    }
    recent[next] = {e.frameId, created};
    // The array is a ring: after slot 255 comes slot 0, which overwrites the oldest line
    // remembered.
    next = (next + 1) % recent.size();
    return age;
  }

 private:
  std::array<std::pair<std::string, std::optional<std::int64_t>>,
             kSteeringLookBack>
      recent;
  std::size_t next = 0;
};

}  // namespace

// Reads the catalog line by line: keeps, rewrites or drops each (kept gets
// the kept indexes), then with repair cuts or rewrites the file. False when
// there is no catalog to read.
bool Examination::Catalog(SetState& state, const std::optional<Manifest>& old,
                          std::vector<std::uint64_t>& kept, bool& dropped) {
  // Repair needs write access because a tail is cut through this same descriptor. O_NOFOLLOW makes
  // a symlink in the catalog's place fail to open, which ends in the error branch below.
  const int fd = ::openat(setFd, kCatalogFile,
                          (options.repair ? O_RDWR : O_RDONLY) | O_CLOEXEC |
                              O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    // Only a catalog that is truly absent may be replaced by an empty one; after other errors it
    // may still hold lines.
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
    // False even when the empty file was made: no line was read, so kept and state stay as the
    // caller passed them.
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
        // This one error leaves e usable, so the line is rewritten from e instead of dropped. The
        // match is on the start of the message, so rewording it in ReadCatalogLine would send such
        // lines to the branch that drops them.
        if (err && err.Text().rfind("keys out of order", 0) == 0) {
          Problem(at + err.Text());
          replacement = EntryLine(e);
        } else if (err) {
          Problem(at + err.Text());
          changes.push_back({offset, ""});
          return;
        }
        // last is the index of the last line kept, not the last one seen. After 1 and 2, a 9 whose
        // image is missing leaves last at 2, so a following 3 is still kept. Starting from 0, it
        // also rules out index 0.
        if (e.index <= last) {
          Problem(base::Sprintf("%sindex %d repeats or goes back (after %d)",
                                at, e.index, last));
          changes.push_back({offset, ""});
          return;
        }
        // sizeof counts the array's closing NUL, so the cut takes the folder's name and the one
        // separator after it.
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
        // An image shorter than its line says costs the line; a longer one, below, is only
        // reported and the line stays.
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
        // A gap is reported but never closed by renumbering. Lines dropped above cause gaps too: 4
        // kept, 5 dropped, then 6 reads "6 after 4".
        if (e.index != last + 1) {
          Problem(base::Sprintf("%sindex gap: %d after %d", at, e.index, last));
          Left(report.problems.back());
        }
        // Added only once the line has passed every check that drops it, so a line has at most one
        // change and changes stay in file order, which the copy below relies on.
        if (!replacement.empty()) changes.push_back({offset, replacement});
        last = e.index;
        // The 1 is the newline, which line does not include: a line of 80 bytes at offset 120 ends
        // at 201.
        keptEnd = offset + line.size() + 1;
        kept.push_back(e.index);
        HistoryEntry h;
        h.index = e.index;
        h.receivedAt = e.receivedAt;
        h.receivedNs = Nanos(e.receivedAt);
        h.createdNs = Nanos(e.createdAt);
        h.frameKey = FrameKey(e.frameName, e.frameId);
        h.steeringAgeMs = ages.Of(e, h.createdNs);
        // kept already holds this index, so size 1 means the first kept line, whose start the
        // history finds itself.
        const auto start = starts.find(e.index);
        state.history.Add(h, start == starts.end() || kept.size() == 1
                                 ? nullptr
                                 : start->second.c_str());
      });
  report.lines = kept.size();
  state.nextIndex = last + 1;
  // After a failed read the file is left alone even with repair, since keptEnd says nothing about
  // the lines not reached.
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
  // Also true when lines are only rewritten, and without repair, where it tells what would change.
  // The size test catches a torn tail, which has no entry in changes.
  dropped = !changes.empty() || x.size > keptEnd;
  if (!options.repair || !dropped) {
    ::close(fd);
    return true;
  }
  // Only a tail to go: cut it. Else copy the kept lines to a new catalog.
  const bool tailOnly = std::all_of(changes.begin(), changes.end(),
                                    [&](const Change& c) {
                                      // With keptEnd at 1000, empty changes at 1000 and 1090 allow
                                      // a cut; one at 400, or any replacement, needs the copy. No
                                      // changes at all, just a torn tail, also means a cut.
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
        // One cursor is enough because both passes meet the offsets in the same order. An empty
        // replacement appends nothing, which drops the line; a filled one gets no newline here,
        // unlike the lines copied below.
        if (next < changes.size() && changes[next].offset == offset) {
          out.Append(changes[next++].replacement);
        } else if (offset < keptEnd) {
          out.Append(line);
          out.Append("\n");
        }
      });
  ::close(fd);
  // The copy's error is tested first, so a partly copied catalog is never committed over the old
  // one.
  if (!copied.err && out.Commit()) {
    Repaired(base::Sprintf("rewrote %s with its %d good lines", kCatalogFile,
                           kept.size()));
  } else {
    Left(base::Sprintf("unable to rewrite %s: %s", kCatalogFile,
                       copied.err ? copied.err.Text() : Reason(errno)));
  }
  // True means the catalog was read, not that the repair worked; a failed one shows in
  // report.remaining.
  return true;
}

}  // namespace drivlet::dataset
