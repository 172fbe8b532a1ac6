// Log lines and the status line on one stream.
#include "dataset/console.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/format.h"

namespace drivlet::dataset {
namespace {

// Back to the start of the line and clear it.
constexpr std::string_view kClearLine = "\r\x1b[K";

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Console::Console(bool terminal, Sink sink)
    : terminal(terminal), sink(sink ? std::move(sink) : Sink(WriteStderr)) {}

void Console::Line(std::string_view line) {
  base::MutexLock lock(muOut);
  if (!terminal || status.empty()) {
    sink(line);
    return;
  }
  std::string out(kClearLine);
  out += line;
  out += status;
  sink(out);
}

void Console::Status(std::string_view text) {
  if (!terminal) return;
  base::MutexLock lock(muOut);
  // Names in the status come from the bus; nothing in it may move the
  // cursor.
  status = base::EscapeUnprintable(text);
  std::string out(kClearLine);
  out += status;
  sink(out);
}

void Console::EndStatus() {
  base::MutexLock lock(muOut);
  if (!terminal || status.empty()) return;
  status.clear();
  sink("\n");
}

}  // namespace drivlet::dataset
