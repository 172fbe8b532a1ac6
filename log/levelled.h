// The levelled log: one text logger with levels, threshold "info", in a
// key=value form (or a coloured form on a terminal) on standard error.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace drivlet::log {

enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Thrown by a "panic" message after it is written. Not derived from
// std::exception so that only the entry point, which knows it, catches it.
struct Panic {
  std::string message;
};

// Safe from any thread; each message is written in one piece under muWrite.
class LevelledLog {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using IsTerminal = std::function<bool()>;

  // isTerminal is asked once, at the first message that passes the
  // threshold, to choose the line form.
  LevelledLog(Sink sink, Clock clock, IsTerminal isTerminal);
  LevelledLog(const LevelledLog&) = delete;
  LevelledLog& operator=(const LevelledLog&) = delete;

  // Writes msg at level if it passes the threshold. "fatal" then ends the
  // process with status 1; "panic" throws Panic.
  void Log(Level level, std::string_view msg);

  template <class... Args>
  [[noreturn]] void Panicf(std::string_view format, const Args&... args) {
    Log(Level::kPanic, base::Sprintf(format, args...));
    throw Panic{base::Sprintf(format, args...)};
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
    Log(Level::kDebug, base::Sprintf(format, args...));
  }

 private:
  Sink sink;
  Clock clock;
  IsTerminal isTerminal;
  std::chrono::system_clock::time_point started;
  std::mutex muWrite;
  std::optional<bool> terminal;  // guarded by muWrite; chosen at first line
};

// The process-wide levelled log on standard error.
LevelledLog& Levelled();

}  // namespace drivlet::log
