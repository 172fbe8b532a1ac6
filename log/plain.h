// The plain log: timestamped lines on standard error, with print, fatal
// (status 1) and exit (status 2).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/mutex.h"

namespace drivlet::log {

// Writes "YYYY/MM/DD hh:mm:ss message" lines (local time; a newline is added
// unless the message ends with one). Each line goes out in one write under
// muWrite. Safe from any thread.
class PlainLog {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // sink receives each whole line; clock gives the time of each line. The
  // process-wide log uses standard error and the system clock.
  PlainLog(Sink sink, Clock clock);
  PlainLog(const PlainLog&) = delete;
  PlainLog& operator=(const PlainLog&) = delete;

  void Print(std::string_view msg);
  // Writes the line, then ends the process at once with status 1 (no
  // cleanups, no static destructors).
  [[noreturn]] void Fatal(std::string_view msg);
  // Writes the line, then ends the process at once with status 2.
  [[noreturn]] void Exit(std::string_view msg);

  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(base::Sprintf(format, args...));
  }
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
    Fatal(base::Sprintf(format, args...));
  }
  template <class... Args>
  [[noreturn]] void Exitf(std::string_view format, const Args&... args) {
    Exit(base::Sprintf(format, args...));
  }

  // The line for msg at time t, as Print writes it.
  static std::string FormatLine(std::chrono::system_clock::time_point t,
                                std::string_view msg);

 private:
  Sink sink;
  Clock clock;
  base::Mutex muWrite;  // serialises sink calls
};

// The process-wide plain log on standard error.
PlainLog& Plain();

}  // namespace drivlet::log
