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
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataset/catalog.h"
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
  // Where refusals, failures and the space floor are reported; borrowed.
  log::LevelledLog* log = nullptr;
};

// Direct writes go in whole blocks of this size, from memory aligned to it.
inline constexpr std::size_t kDirectBlock = 4096;

// How long the space floor's reminder waits while space stays short.
inline constexpr std::chrono::minutes kFloorReminder{1};

// Write runs on one thread at a time (dv-dataset's write queue); Flush,
// Close and Snapshot on any. Images are written by Write; catalog lines and manifests
// only by Flush, after the images they name are on disk. Lock order:
// muFlush, muSets.
class Writer {
 public:
  // Makes dir if missing and opens it. Fails with "unable to open dataset
  // folder <dir>: <reason>".
  static base::Result<std::unique_ptr<Writer>> Open(WriterOptions options);
  ~Writer();  // closes the folders; call Close first to keep what is pending
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Keeps one record: the image under a temporary name, renamed once
  // complete, and the catalog line queued for the next Flush. A payload
  // that is not a record, an unsafe set name, a lack of space or a failed
  // write is counted and logged, and nothing of the record is kept.
  void Write(std::string_view payload);

  // Makes the images written so far durable (one sync of the file system),
  // then appends their catalog lines, syncs the catalogs and rewrites the
  // manifests of the sets that changed. Errors are logged; lines that
  // could not be appended are tried again at the next Flush.
  void Flush();

  // Flush, then sync everything written. Write must not run any more.
  void Close();

  Stats Snapshot() const;

 private:
  struct Set;

  explicit Writer(WriterOptions options, int dirFd);
  bool SpaceLeft();
  Set* SetFor(const std::string& name);
  base::Error OpenSet(Set& set);
  base::Error Scan(Set& set);
  base::Error WriteImage(Set& set, std::string_view image,
                         std::uint64_t& index);
  bool WriteFile(int fd, std::string_view image, std::size_t head);
  void Warn(const std::string& msg);

  const WriterOptions options;
  const int dirFd;

  // Write's own state.
  Set* current = nullptr;  // the set whose folders are open
  bool belowFloor = false;
  std::chrono::steady_clock::time_point lastFloorLog;
  std::uint64_t belowFloorSinceLog = 0;
  bool directIo = true;  // until the file system refuses it
  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, FreeDeleter> direct;  // aligned, for direct writes
  std::size_t directCapacity = 0;

  std::mutex muFlush;  // one Flush at a time

  mutable std::mutex muSets;
  std::map<std::string, std::unique_ptr<Set>> sets;  // guarded by muSets

  std::atomic<std::uint64_t> nSets{0}, records{0}, bytes{0}, undecodable{0},
      refused{0}, skipped{0}, failed{0}, freeBytes{0};
  std::atomic<bool> freeKnown{false};
};

}  // namespace drivlet::dataset
