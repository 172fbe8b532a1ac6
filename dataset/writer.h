// Writer: keeps records as a dataset on disk, one folder per record set
// with its images, catalog and manifest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "dataset/catalog.h"
#include "dataset/file_system.h"
#include "dataset/folder_lock.h"
#include "dataset/manifest.h"
#include "dataset/space_floor.h"
#include "dataset/status.h"
#include "log/levelled.h"

namespace drivlet::dataset {

struct WriterOptions {
  std::string dir;  // the dataset folder; made with its parents if missing
  // Below this many free bytes in dir, records are not written.
  std::uint64_t minFreeBytes = std::uint64_t{1} << 30;
  // The free bytes of the file system that holds the open folder dirFd.
  // Defaults to fstatvfs (blocks available to unprivileged users).
  std::function<base::Result<std::uint64_t>(int dirFd)> freeBytes;
  // Time of reception, written into the catalog.
  std::function<std::chrono::system_clock::time_point()> clock =
      std::chrono::system_clock::now;
  // Paces the space-floor reminders.
  std::function<std::chrono::steady_clock::time_point()> monotonic =
      std::chrono::steady_clock::now;
  // Where refusals, failures, recoveries and the space floor are reported;
  // borrowed.
  log::LevelledLog* log = nullptr;
  // The file-system calls that write; the system's when null. Borrowed.
  FileSystem* fs = nullptr;
};

// Direct writes go in whole blocks of this size, from memory aligned to it.
inline constexpr std::size_t kDirectBlock = 4096;

// Write runs on one thread at a time (dv-dataset's write queue); Flush,
// Close, the Note calls and Snapshot on any. Each record's image is
// written and renamed, then its catalog line appended at once; Flush syncs
// and rewrites the manifests. Lock order: muFlush, muSets, Set::mu.
class Writer {
 public:
  // Makes dir if missing, takes its lock (one writer per folder, for the
  // writer's life), checks the space floor and recovers every record set
  // in it (CheckSet with repair), logging one line per set it mended.
  // Fails with "unable to open dataset folder <dir>: <reason>" or
  // FolderLock's "dataset folder <dir> is in use by another writer (pid N)".
  static base::Result<std::unique_ptr<Writer>> Open(WriterOptions options);
  ~Writer();  // closes the folders; call Close first to sync
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Keeps one record: the image under a temporary name, renamed once
  // complete, then its catalog line appended. A payload that is not a
  // record, an unsafe set name, a lack of space or a failed write is
  // counted (in the manifest too, where a set is known) and logged, and
  // nothing of the record is kept: its index goes to the next record.
  void Write(std::string_view payload);

  // Makes what was written durable in order: one sync of the file system
  // (images and catalog lines), the catalogs' data, then the manifests of
  // the sets that changed. Errors are logged and tried again next time.
  void Flush();

  // Flush, then sync everything written. Write must not run any more.
  void Close();

  // The broker connection was lost at lostAt for cause: an outage in the
  // manifest of the set last written (or the next one), restored_at null.
  void NoteLost(std::chrono::system_clock::time_point lostAt,
                const std::string& cause);
  // The connection is back at restoredAt: the outage ends, and the next
  // record of each set starts a run ("reconnection").
  void NoteRestored(std::chrono::system_clock::time_point restoredAt);

  Stats Snapshot() const;

 private:
  struct Set;

  Writer(WriterOptions options, int dirFd, std::unique_ptr<FolderLock> lock);
  void Recover();
  Set* SetFor(const std::string& name, int& errNo);  // null: failed
  base::Error OpenSet(Set& set);
  base::Error MakeSet(Set& set);
  void RemoveSetTemp();
  base::Error WriteImage(Set& set, std::string_view image,
                         std::uint64_t& index, int& errNo);
  bool WriteFile(int fd, std::string_view image, std::size_t head);
  int AppendLine(Set& set, const std::string& line);
  void Keep(Set& set, const events::RecordMessage& record, std::uint64_t index,
            const std::string& line);
  void CountRefusal(Set* set, std::uint64_t RefusedCounts::*cause);
  void AttachOutages(Set& set);
  void Warn(const std::string& msg);

  const WriterOptions options;
  FileSystem& fs;
  const int dirFd;
  const std::unique_ptr<FolderLock> lock;
  SpaceFloor floor;

  // Write's own state.
  Set* current = nullptr;  // the set whose folders are open
  bool directIo = true;    // until the file system refuses it
  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, FreeDeleter> direct;  // aligned, for direct writes
  std::size_t directCapacity = 0;

  base::Mutex muFlush;  // one Flush at a time
  std::vector<std::string> flushFailures GUARDED_BY(muFlush);  // the last's

  mutable base::Mutex muSets;
  // Sets are added, never removed: a Set* stays valid for the writer's life.
  std::map<std::string, std::unique_ptr<Set>> sets GUARDED_BY(muSets);
  Set* lastWritten GUARDED_BY(muSets) = nullptr;
  // Outages noted before any set was written, for the first one.
  std::vector<Outage> waitingOutages GUARDED_BY(muSets);
  Set* openOutageSet GUARDED_BY(muSets) = nullptr;  // restored_at still null

  std::atomic<bool> outagesWaiting{false};
  std::atomic<std::uint64_t> reconnections{0};
  std::atomic<std::uint64_t> nSets{0}, records{0}, bytes{0}, undecodable{0},
      refused{0}, skipped{0}, failed{0}, outages{0};
};

}  // namespace drivlet::dataset
