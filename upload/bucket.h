// The few S3 operations beyond PUT that an upload needs, each run to its
// end on a Transfers: listing a prefix, the multipart calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "upload/s3.h"

namespace drivlet::upload {

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;  // quotes kept
};

// The failure of a bucket operation: the text, and the S3 code when the
// storage answered (empty for a transport failure or a stop).
struct OpError {
  base::Error err;
  std::string code;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// ListObjectsV2 of every key under prefix (all pages), by key.
base::Result<std::map<std::string, ObjectInfo>> ListObjects(
    Transfers& t, const std::string& prefix, OpError* fail);

// ListParts of an upload (all pages), by part number. A missing upload
// fails with code NoSuchUpload.
base::Result<std::map<int, ObjectInfo>> ListParts(Transfers& t,
                                                  const std::string& key,
                                                  const std::string& uploadId,
                                                  OpError* fail);

// CreateMultipartUpload; the upload id.
base::Result<std::string> CreateMultipart(Transfers& t, const std::string& key,
                                          OpError* fail);

// CompleteMultipartUpload with the parts' ETags (numbers 1..n in order).
OpError CompleteMultipart(Transfers& t, const std::string& key,
                          const std::string& uploadId,
                          const std::vector<std::string>& etags);

// AbortMultipartUpload; a missing upload counts as aborted.
OpError AbortMultipart(Transfers& t, const std::string& key,
                       const std::string& uploadId);

// HEAD of a key.
base::Result<ObjectInfo> HeadObject(Transfers& t, const std::string& key,
                                    OpError* fail);

}  // namespace drivlet::upload
