// The plain log's line format and its process-wide instance on stderr.
#include "log/plain.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log/write.h"

namespace drivlet::log {

// Stamps each message outside the lock and holds muWrite only for the sink call; the two ending
// calls go through Print first, so their line is handed over before the process stops.
PlainLog::PlainLog(Sink sink, Clock clock)
    : sink(std::move(sink)), clock(std::move(clock)) {}

std::string PlainLog::FormatLine(std::chrono::system_clock::time_point t,
                                 std::string_view msg) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  // Print formats without the lock, so this needs the reentrant call with its own struct.
  localtime_r(&secs, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.reserve(line.size() + msg.size() + 1);
  line += msg;
  // The empty test comes first because back() on an empty view is undefined; "a\n" gains no second
  // newline.
  if (msg.empty() || msg.back() != '\n') line += '\n';
  return line;
}

void PlainLog::Print(std::string_view msg) {
  // Stamped before locking, so racing threads can write lines slightly out of time order.
  const std::string line = FormatLine(clock(), msg);
  base::MutexLock lock(muWrite);
  sink(line);
}

void PlainLog::Fatal(std::string_view msg) {
  Print(msg);
  std::_Exit(1);
}

void PlainLog::Exit(std::string_view msg) {
  Print(msg);
  std::_Exit(2);
}

PlainLog& Plain() {
  // Never destroyed: other threads may still log while the process exits.
  static PlainLog* const log =
      new PlainLog(WriteStderr, std::chrono::system_clock::now);
  return *log;
}

}  // namespace drivlet::log
