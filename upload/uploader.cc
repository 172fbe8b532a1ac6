/*
 * Sends a local set folder to a bucket and resumes from a state kept in that folder; the manifest
 * goes last, so its presence there means the set is complete. Upload lists the folder, drops files
 * whose stamp matches the state, then alternates SendFiles with a bucket listing until nothing is
 * missing, and after that sends the manifest and records the time. FullyInBucket makes the same
 * listing check without consulting the state. The progress counters are written under muProgress,
 * so Snapshot can copy them from another thread.
 */
#include "upload/uploader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dataset/json.h"
#include "dataset/naming.h"

namespace drivlet::upload {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSaveEvery{1};
// Rounds of "send what the listing lacks" before the set fails.
constexpr int kCompareRounds = 3;

// The empty path yields the set's key prefix, so bucket, prefix, vehicle and set enter the string.
// A change to one of them makes Upload discard the saved state.
std::string Target(const UploadOptions& o, const std::string& set) {
  return "s3://" + o.bucket + "/" + ObjectKey(o, set, "");
}

base::Error ListInto(const std::string& root, const std::string& rel,
                     std::vector<LocalFile>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Errorf("unable to list %s: %s", dir, std::strerror(errno));
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Besides hidden files this skips the entries . and .., which would otherwise make the
    // recursion loop.
    if (name.empty() || name[0] == '.') continue;
    if (rel.empty() && name == kStateFile) continue;
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat does not follow symbolic links, so a link is neither directory nor regular file here
    // and is left out. An entry that vanished since readdir is skipped without an error.
    if (::lstat((root + "/" + relPath).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(relPath);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({relPath,
                     {static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) *
                              1000000000 +
                          st.st_mtim.tv_nsec}});
    }
  }
  ::closedir(d);
  // Descending after closedir keeps one directory handle open at a time, however deep the tree.
  for (const std::string& s : subdirs) {
    if (auto err = ListInto(root, s, out)) return err;
  }
  return {};
}

std::string Now() {
  std::string out;
  dataset::AppendRfc3339(out, std::chrono::system_clock::now());
  return out;
}

}  // namespace

bool FatalCode(const std::string& code) {
  return code == "AccessDenied" || code == "InvalidAccessKeyId" ||
         code == "SignatureDoesNotMatch" || code == "NoSuchBucket" ||
         code == "Forbidden" || code == "InvalidBucketName" ||
         code == "AuthorizationHeaderMalformed" || code == "InvalidToken" ||
         code == "ExpiredToken" || code == "PermanentRedirect" ||
         code == "CertificateRefused";
}

base::Result<std::vector<LocalFile>> SetFiles(const std::string& setDir,
                                              bool* hasManifest) {
  std::vector<LocalFile> files;
  if (auto err = ListInto(setDir, "", files)) return {{}, err};
  std::sort(files.begin(), files.end(),
            [](const LocalFile& a, const LocalFile& b) { return a.path < b.path; });
  *hasManifest = false;
  // Paths are relative to the set, so a manifest name inside a subfolder does not match and stays
  // an ordinary file.
  auto it = std::find_if(files.begin(), files.end(), [](const LocalFile& f) {
    return f.path == dataset::kManifestFile;
  });
  if (it != files.end()) {
    *hasManifest = true;
    files.erase(it);
  }
  return {std::move(files), {}};
}

// With prefix p, vehicle v and set s1, an empty path gives p/v/s1/. The closing slash matters for
// listings: without it the prefix would also match the keys of a set s10.
std::string ObjectKey(const UploadOptions& o, const std::string& set,
                      const std::string& path) {
  std::string key;
  if (!o.prefix.empty()) key = o.prefix + "/";
  key += o.vehicle + "/" + set + "/" + path;
  return key;
}

// Keeps a reference to transfers, which must outlive this object.
SetUploader::SetUploader(Transfers& transfers, UploadOptions options)
    : transfers(transfers), options(std::move(options)) {}

Progress SetUploader::Snapshot() const {
  base::MutexLock lock(muProgress);
  return progress;
}

// A file the state already vouches for is passed with sent false, so bytesDone grows while
// bytesSent does not.
void SetUploader::Advance(std::uint64_t bytes, bool fileDone, bool sent) {
  base::MutexLock lock(muProgress);
  progress.bytesDone += bytes;
  if (sent) progress.bytesSent += bytes;
  if (fileDone) ++progress.filesDone;
}

// A note that comes within kSaveEvery of the last save is dropped, not queued; a later call writes
// the newer state. A save with now set also restarts the interval.
void SetUploader::SaveSoon(const std::string& setDir, const UploadState& state,
                           bool now) {
  const auto t = Clock::now();
  if (!now && t - lastSave < kSaveEvery) return;
  lastSave = t;
  // A state that cannot be written, or is lost in a crash, costs a
  // listing after a restart, no more: the listing finds what is there.
  // The notes between files do not wait for the disk; the few saves at a
  // step (a multipart upload begun or done, a round's end) do.
  (void)SaveState(setDir, state, /*durable=*/now);
}

Outcome SetUploader::Upload(const std::string& set) {
  Outcome out;
  const std::string setDir = options.datasetDir + "/" + set;
  bool hasManifest = false;
  auto [files, err] = SetFiles(setDir, &hasManifest);
  if (err) return {err};
  if (!hasManifest) {
    return {base::Errorf("%s has no %s", set, dataset::kManifestFile)};
  }
  struct stat mst;
  const std::string manifestPath = setDir + "/" + dataset::kManifestFile;
  if (::stat(manifestPath.c_str(), &mst) != 0) {
    return {base::Errorf("unable to read %s: %s", manifestPath,
                         std::strerror(errno))};
  }
  const FileStamp manifestStamp{
      static_cast<std::uint64_t>(mst.st_size),
      static_cast<std::int64_t>(mst.st_mtim.tv_sec) * 1000000000 +
          mst.st_mtim.tv_nsec};

  auto [state, loadErr] = LoadState(setDir);
  const std::string target = Target(options, set);
  if (loadErr || state.target != target) {
    state = UploadState();
    state.target = target;
  }
  std::vector<LocalFile> todo;
  {
    base::MutexLock lock(muProgress);
    progress = Progress();
    progress.set = set;
    progress.files = files.size() + 1;
    progress.bytes = manifestStamp.size;
    for (const LocalFile& f : files) progress.bytes += f.stamp.size;
  }
  for (const LocalFile& f : files) {
    auto it = state.files.find(f.path);
    if (it != state.files.end() && it->second.stamp == f.stamp) {
      Advance(f.stamp.size, true, false);
    } else {
      todo.push_back(f);
    }
  }
  auto m = state.files.find(dataset::kManifestFile);
  const bool manifestSent = m != state.files.end() &&
                            m->second.stamp == manifestStamp;
  if (todo.empty() && manifestSent && !state.uploadedAt.empty()) {
    out.alreadyUploaded = true;
    return out;
  }
  // Cleared before anything is sent, so a run that fails midway does not leave the set marked as
  // uploaded.
  state.uploadedAt.clear();
  state.deleting = false;

  OpError fail;
  // Files missing from the listing after rounds 0 and 1 are sent again; if some are still missing
  // after round 2, round + 1 equals 3 and the set fails without its manifest being sent.
  for (int round = 0;; ++round) {
    if (auto e = SendFiles(set, setDir, todo, state, out, fail)) {
      SaveSoon(setDir, state, true);
      out.err = e;
      out.fatal = FatalCode(fail.code);
      return out;
    }
    SaveSoon(setDir, state, true);
    // The bucket is the truth: before the manifest says the set is
    // complete, every file must be listed there with its size.
    auto [listed, listErr] =
        ListObjects(transfers, ObjectKey(options, set, ""), &fail);
    if (fail) {
      out.err = fail.err;
      out.fatal = FatalCode(fail.code);
      return out;
    }
    todo.clear();
    for (const LocalFile& f : files) {
      auto it = listed.find(ObjectKey(options, set, f.path));
      if (it == listed.end() || it->second.size != f.stamp.size) {
        // Dropping the entry keeps the state from claiming a file that the listing contradicts.
        state.files.erase(f.path);
        todo.push_back(f);
      }
    }
    if (todo.empty()) break;
    if (round + 1 == kCompareRounds) {
      out.err = base::Errorf("the bucket still lacks %d files of %s after %d "
                             "rounds",
                             todo.size(), set, kCompareRounds);
      return out;
    }
  }

  std::vector<LocalFile> manifest{{dataset::kManifestFile, manifestStamp}};
  // The manifest goes even when an earlier run sent it: the files before
  // it may have changed since.
  state.files.erase(dataset::kManifestFile);
  if (auto e = SendFiles(set, setDir, manifest, state, out, fail)) {
    SaveSoon(setDir, state, true);
    out.err = e;
    out.fatal = FatalCode(fail.code);
    return out;
  }
  // Set once the manifest went through. Unlike the notes in SaveSoon, a failure to write this mark
  // is returned to the caller.
  state.uploadedAt = Now();
  if (auto e = SaveState(setDir, state)) {
    out.err = e;
    return out;
  }
  return out;
}

base::Result<bool> SetUploader::FullyInBucket(const std::string& set,
                                              OpError* fail) {
  const std::string setDir = options.datasetDir + "/" + set;
  bool hasManifest = false;
  auto [files, err] = SetFiles(setDir, &hasManifest);
  if (err) return {false, err};
  // A missing manifest is an answer here, not an error as in Upload: the set is not fully in the
  // bucket.
  if (!hasManifest) return {false, {}};
  files.push_back({dataset::kManifestFile, {}});
  struct stat mst;
  if (::stat((setDir + "/" + dataset::kManifestFile).c_str(), &mst) != 0) {
    return {false, {}};
  }
  files.back().stamp.size = static_cast<std::uint64_t>(mst.st_size);
  auto [listed, listErr] =
      ListObjects(transfers, ObjectKey(options, set, ""), fail);
  if (fail && *fail) return {false, fail->err};
  for (const LocalFile& f : files) {
    auto it = listed.find(ObjectKey(options, set, f.path));
    if (it == listed.end() || it->second.size != f.stamp.size) {
      return {false, {}};
    }
  }
  return {true, {}};
}

}  // namespace drivlet::upload
