// ReadAhead: reads the files of a list in order on a thread of its own,
// each whole with its MD5, a few ahead of the caller, so that the request
// loop never waits on the disk or the digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "upload/s3.h"

namespace drivlet::upload {

struct FileBody {
  std::string bytes;
  Digest md5;
  base::Error err;  // "unable to read <path>: <reason>"
};

// Next on one thread; the reader thread runs from the constructor to the
// destructor, which stops and joins it. Holds at most `ahead` bodies.
class ReadAhead {
 public:
  struct Item {
    std::string path;
    std::uint64_t size = 0;
  };
  ReadAhead(std::vector<Item> items, std::size_t ahead);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The body of the next item of the list, waiting for it if need be.
  // Call at most once per item.
  FileBody Next();

 private:
  void Run();

  const std::vector<Item> items;
  const std::size_t ahead;
  base::Mutex mu;
  base::CondVar changed;
  std::deque<FileBody> ready GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread reader;
};

// The file's size bytes with their MD5; fails with "unable to read
// <path>: <reason>", also when the file is shorter now.
FileBody ReadFileBody(const std::string& path, std::uint64_t size);

}  // namespace drivlet::upload
