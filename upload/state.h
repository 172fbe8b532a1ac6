// The upload state file of a record set, upload-state.json in the set's
// folder: which files the bucket holds, the multipart uploads under way,
// and whether the whole set is there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drivlet::upload {

inline constexpr char kStateFile[] = "upload-state.json";
// Written first, then renamed over kStateFile.
inline constexpr char kStateNewFile[] = ".upload-state.json.new";

// A local file as it was when it was sent: a file whose size or
// modification time differ since is sent again.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileStamp& o) const {
    return size == o.size && mtimeNs == o.mtimeNs;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

struct SentFile {
  FileStamp stamp;
  std::string md5;  // hex, of the whole file
};

struct PartSent {
  int number = 0;
  std::string etag;  // as the storage answered it, quotes included
};

// A multipart upload begun for one file.
struct MultipartState {
  FileStamp stamp;
  std::string uploadId;
  std::uint64_t partSize = 0;
  std::vector<PartSent> parts;  // by number
};

struct UploadState {
  // Where the set goes ("s3://bucket/prefix/vehicle/set/"); a state made
  // for another place is not used.
  std::string target;
  std::map<std::string, SentFile> files;  // by path relative to the set
  std::map<std::string, MultipartState> multipart;
  // Set once the manifest is in the bucket after every other file.
  std::string uploadedAt;
  // Set before dv-upload starts removing the uploaded set's local files.
  bool deleting = false;
};

// The file's text: one JSON object, one line per file.
std::string StateText(const UploadState& state);

// Reads StateText's form. Fails with "bad upload state: <what>" on text
// that is not such an object (unknown keys are skipped).
base::Result<UploadState> ParseState(std::string_view text);

// Reads setDir/upload-state.json; a missing file gives an empty state.
// Fails with "unable to read <path>: <reason>" or ParseState's error.
base::Result<UploadState> LoadState(const std::string& setDir);

// Writes the state as setDir/.upload-state.json.new and renames it over
// setDir/upload-state.json. With durable, the file is synced before the
// rename and the folder after it, so a crash leaves the old state or the
// new one whole; without, a crash may leave an older or unreadable state,
// which costs a listing of the bucket, never a file: the progress notes
// during an upload go that way, so that they never wait for the disk.
// Fails with "unable to write <path>: <reason>".
base::Error SaveState(const std::string& setDir, const UploadState& state,
                      bool durable = true);

}  // namespace drivlet::upload
