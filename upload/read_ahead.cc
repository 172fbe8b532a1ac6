/*
 * Reads whole files with their MD5 on a reader thread that fills a bounded queue. Run produces and
 * Next consumes; they share ready and stopping under mu, and the one condition variable tells the
 * reader of room or a stop and the caller of a new body. A failed read goes through the queue as a
 * body with err set, so the answers stay in step with the list.
 */
#include "upload/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/stop_signals.h"

namespace drivlet::upload {

FileBody ReadFileBody(const std::string& path, std::uint64_t size) {
  FileBody body;
  body.bytes.resize(static_cast<std::size_t>(size));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    body.err =
        base::Errorf("unable to read %s: %s", path, std::strerror(errno));
    return body;
  }
  std::size_t done = 0;
  // read may return fewer bytes than asked, so each turn goes on from done. A size of 0 reads
  // nothing and gives the MD5 of no bytes.
  while (done < body.bytes.size()) {
    const ssize_t n =
        ::read(fd, body.bytes.data() + done, body.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      body.err = base::Errorf(
          "unable to read %s: %s", path,
          n == 0 ? "file shorter than expected" : std::strerror(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!body.err) body.md5 = Md5Of(body.bytes);
  return body;
}

ReadAhead::ReadAhead(std::vector<Item> items, std::size_t ahead)
    : items(std::move(items)), ahead(ahead < 1 ? 1 : ahead) {
  reader = base::StartWithoutStopSignals("dv-upload-read", [this] { Run(); });
}

ReadAhead::~ReadAhead() {
  {
    // A reader in the middle of a file still finishes and queues it before it sees stopping, so
    // the join can last as long as one whole read.
    base::MutexLock lock(mu);
    stopping = true;
    changed.NotifyAll();
  }
  reader.join();
}

void ReadAhead::Run() {
  for (const Item& item : items) {
    {
      base::MutexLock lock(mu);
      while (!stopping && ready.size() >= ahead) changed.Wait(mu);
      if (stopping) return;
    }
    // Read and digested without the lock: Next takes what is ready.
    FileBody body = ReadFileBody(item.path, item.size);
    base::MutexLock lock(mu);
    ready.push_back(std::move(body));
    changed.NotifyAll();
  }
}

FileBody ReadAhead::Next() {
  base::MutexLock lock(mu);
  while (ready.empty()) changed.Wait(mu);
  FileBody body = std::move(ready.front());
  ready.pop_front();
  changed.NotifyAll();
  return body;
}

}  // namespace drivlet::upload
