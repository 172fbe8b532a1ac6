// The levelled log: one text logger with levels, threshold "info", in a
// key=value form (or a coloured form on a terminal) on standard error.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"

namespace drivlet::log {

// From most to least severe. Messages less severe than kInfo are dropped.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The level's name: "panic", "fatal", "error", "warning", "info", "debug" or
// "trace".
std::string_view LevelName(Level level);

// Thrown by a "panic" message after it is written, and by nothing else. Not
// derived from std::exception so that only the entry point, which knows it,
// catches it.
struct Panic {
  std::string message;
};

// Safe from any thread; each message is written in one piece under muWrite.
class LevelledLog {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using IsTerminal = std::function<bool()>;
  using Monotonic = std::function<std::chrono::steady_clock::time_point()>;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // sink receives each whole line; clock gives the time of each line.
  // isTerminal is asked once, at the first message written, to choose the
  // line form. The terminal form counts seconds on monotonic from its value
  // at construction, so a step of the wall clock does not change them. The
  // process-wide log uses standard error.
  LevelledLog(Sink sink, Clock clock, IsTerminal isTerminal,
              Monotonic monotonic = std::chrono::steady_clock::now);
  LevelledLog(const LevelledLog&) = delete;
  LevelledLog& operator=(const LevelledLog&) = delete;

  // True if messages at level are written (level is kInfo or more severe).
  static bool Enabled(Level level) { return level <= Level::kInfo; }

  // Writes msg at level if it passes the threshold. After writing, "fatal"
  // ends the process at once with status 1 and "panic" throws Panic; no
  // other level throws.
  void Log(Level level, std::string_view msg);

  template <class... Args>
  [[noreturn]] void Panicf(std::string_view format, const Args&... args) {
    Log(Level::kPanic, base::Sprintf(format, args...));
    throw Panic{};  // not reached: Log throws for kPanic
  }
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
    Log(Level::kFatal, base::Sprintf(format, args...));
    std::_Exit(1);  // not reached: Log ends the process for kFatal
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) {
    Log(Level::kError, base::Sprintf(format, args...));
  }
  template <class... Args>
  void Warningf(std::string_view format, const Args&... args) {
    Log(Level::kWarning, base::Sprintf(format, args...));
  }
  template <class... Args>
  void Infof(std::string_view format, const Args&... args) {
    Log(Level::kInfo, base::Sprintf(format, args...));
  }
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) {
    if (Enabled(Level::kDebug)) {
      Log(Level::kDebug, base::Sprintf(format, args...));
    }
  }
  template <class... Args>
  void Tracef(std::string_view format, const Args&... args) {
    if (Enabled(Level::kTrace)) {
      Log(Level::kTrace, base::Sprintf(format, args...));
    }
  }

  // The key=value line: time (local, RFC 3339), level, msg (left out when
  // empty), then fields sorted by key; values quoted unless they are empty
  // or made only of letters, digits and - . _ / @ ^ +.
  static std::string FormatText(std::chrono::system_clock::time_point t,
                                Level level, std::string_view msg,
                                Fields fields = {});
  // The coloured terminal line, elapsed being the whole seconds since the
  // start. Characters that cannot be printed are shown escaped, as %q
  // writes them, so a message cannot move the cursor or start a new line.
  static std::string FormatTerminal(Level level, long long elapsed,
                                    std::string_view msg);
  // The value as the key=value line writes it.
  static std::string FormatTextValue(std::string_view value);

 private:
  Sink sink;
  Clock clock;
  IsTerminal isTerminal;
  Monotonic monotonic;
  const std::chrono::steady_clock::time_point started;
  base::Mutex muWrite;                               // serialises sink calls
  std::optional<bool> terminal GUARDED_BY(muWrite);  // chosen at first line
};

// The process-wide levelled log on standard error.
LevelledLog& Levelled();

}  // namespace drivlet::log
