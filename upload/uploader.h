// SetUploader: sends one record set's files to the bucket, resumably, the
// manifest last, and marks the set uploaded in its state file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "upload/bucket.h"
#include "upload/s3.h"
#include "upload/state.h"

namespace drivlet::upload {

struct UploadOptions {
  std::string datasetDir;
  std::string bucket;  // for the state's target and the lines
  std::string prefix;  // without leading or trailing "/"; may be empty
  std::string vehicle;
  std::uint64_t partSize = 8u << 20;
  int parallel = 4;
};

// What the progress line shows of the set in hand.
struct Progress {
  std::string set;
  std::uint64_t files = 0;      // of the set, the manifest included
  std::uint64_t filesDone = 0;  // in the bucket, sent or found there
  std::uint64_t bytes = 0;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesSent = 0;  // sent in this run
};

// How an upload ended. fatal: a setting is wrong (access refused, no
// such bucket, a bad key): going on with other sets would fail the same.
struct Outcome {
  base::Error err;
  bool fatal = false;
  bool alreadyUploaded = false;
  std::uint64_t filesSent = 0;  // PUT in this run (parts not counted)
  std::uint64_t filesFound = 0;  // already in the bucket
};

// A regular file of a set's folder, as it is uploaded.
struct LocalFile {
  std::string path;  // relative to the set's folder, "/" separated
  FileStamp stamp;
};

// The set's files that go to the bucket: every regular file below its
// folder except the upload state and names starting with "." (the
// writer's temporaries among them), sorted, manifest.json left out (it is
// sent last). Fails with "unable to list <dir>: <reason>".
base::Result<std::vector<LocalFile>> SetFiles(const std::string& setDir,
                                              bool* hasManifest);

// The object key of a set's file: prefix/vehicle/set/path.
std::string ObjectKey(const UploadOptions& o, const std::string& set,
                      const std::string& path);

// Uploads sets with one Transfers; runs on one thread at a time, Snapshot
// on any.
class SetUploader {
 public:
  SetUploader(Transfers& transfers, UploadOptions options);

  // Sends what the bucket lacks of the set, compares the bucket's listing
  // with the set's files, puts the manifest, marks the set uploaded.
  Outcome Upload(const std::string& set);

  // Whether the bucket holds every file of the set with its size, and the
  // manifest: checked by listing before any local file is removed.
  base::Result<bool> FullyInBucket(const std::string& set, OpError* fail);

  Progress Snapshot() const;

 private:
  base::Error SendFiles(const std::string& set, const std::string& setDir,
                        std::vector<LocalFile>& todo, UploadState& state,
                        Outcome& out, OpError& fail);
  base::Error SendMultipart(const std::string& set, const std::string& setDir,
                            const LocalFile& file, UploadState& state,
                            OpError& fail);
  void SaveSoon(const std::string& setDir, const UploadState& state,
                bool now = false);
  void Advance(std::uint64_t bytes, bool fileDone, bool sent);

  Transfers& transfers;
  const UploadOptions options;
  std::chrono::steady_clock::time_point lastSave{};
  mutable base::Mutex muProgress;
  Progress progress GUARDED_BY(muProgress);
};

// The S3 codes that mean the settings are wrong.
bool FatalCode(const std::string& code);

}  // namespace drivlet::upload
