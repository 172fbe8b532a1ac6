// The levelled log's two line forms and its process-wide instance on stderr.
#include "log/levelled.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log/write.h"

namespace drivlet::log {
namespace {

constexpr size_t kTerminalMessageWidth = 44;

const char* LevelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarning:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[36m";
    case Level::kDebug:
    case Level::kTrace:
      break;
  }
  return "\x1b[37m";
}

bool IsBareByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '/' || c == '@' || c == '^' || c == '+';
}

// Local time in RFC 3339 with whole seconds: 2026-12-31T07:16:38+01:00, or a
// trailing Z when the zone's offset is zero.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local;
  localtime_r(&secs, &local);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld",
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return buf;
}

// Code points in s, counting each byte that is not a UTF-8 continuation.
size_t RuneCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      break;
  }
  return "trace";
}

LevelledLog::LevelledLog(Sink sink, Clock clock, IsTerminal isTerminal,
                         Monotonic monotonic)
    : sink(std::move(sink)),
      clock(std::move(clock)),
      isTerminal(std::move(isTerminal)),
      monotonic(std::move(monotonic)),
      started(this->monotonic()) {}

std::string LevelledLog::FormatTextValue(std::string_view value) {
  for (const char c : value) {
    if (!IsBareByte(static_cast<unsigned char>(c))) return base::Quote(value);
  }
  return std::string(value);
}

std::string LevelledLog::FormatText(std::chrono::system_clock::time_point t,
                                    Level level, std::string_view msg,
                                    Fields fields) {
  std::string line = "time=";
  line += FormatTextValue(Rfc3339(t));
  line += " level=";
  line += FormatTextValue(LevelName(level));
  if (!msg.empty()) {
    line += " msg=";
    line += FormatTextValue(msg);
  }
  std::stable_sort(
      fields.begin(), fields.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += FormatTextValue(value);
  }
  line += '\n';
  return line;
}

std::string LevelledLog::FormatTerminal(Level level, long long elapsed,
                                        std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  // Written as it is, a message would pass control sequences from a
  // payload straight to the terminal; escaped, it shows them.
  const std::string shown = base::EscapeUnprintable(msg);
  std::string name(LevelName(level).substr(0, 4));
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "[%04lld] ", elapsed);
  std::string line = LevelColour(level);
  line += name;
  line += "\x1b[0m";
  line += seconds;
  line += shown;
  const size_t width = RuneCount(shown);
  if (width < kTerminalMessageWidth) {
    line.append(kTerminalMessageWidth - width, ' ');
  }
  line += " \n";
  return line;
}

void LevelledLog::Log(Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  const auto now = clock();
  const auto sinceStart = monotonic() - started;
  {
    base::MutexLock lock(muWrite);
    if (!terminal) terminal = isTerminal();
    // Formatting under the lock keeps the form decision and the write
    // together; the lines are short.
    if (*terminal) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(sinceStart);
      sink(FormatTerminal(level, elapsed.count(), msg));
    } else {
      sink(FormatText(now, level, msg));
    }
  }
  if (level == Level::kFatal) std::_Exit(1);
  if (level == Level::kPanic) throw Panic{std::string(msg)};
}

LevelledLog& Levelled() {
  // Never destroyed: other threads may still log while the process exits.
  static LevelledLog* const log =
      new LevelledLog(WriteStderr, std::chrono::system_clock::now,
                      [] { return isatty(2) == 1; });
  return *log;
}

namespace {
// Made during start-up, so the terminal form counts from the process start
// rather than from the first message.
[[maybe_unused]] LevelledLog& startedEarly = Levelled();
}  // namespace

}  // namespace drivlet::log
