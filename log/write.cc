// The stderr sink shared by both logs.
#include "log/write.h"

#include <errno.h>
#include <unistd.h>

namespace drivlet::log {

void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(2, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace drivlet::log
