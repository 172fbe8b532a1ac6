// Writing a whole log line to standard error.
#pragma once

#include <string_view>

namespace drivlet::log {

// Writes data to file descriptor 2, in one write call when the kernel takes
// it all, retrying after interruptions and short writes. Errors are dropped:
// a log has nowhere to report them.
void WriteStderr(std::string_view data);

}  // namespace drivlet::log
