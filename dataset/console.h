// Console: standard error shared by log lines and, on a terminal, one
// status line rewritten in place below them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace drivlet::dataset {

// Safe from any thread; each call writes in one piece under muOut.
class Console {
 public:
  using Sink = std::function<void(std::string_view)>;

  // terminal: whether the status line is shown. The default sink writes to
  // standard error.
  explicit Console(bool terminal, Sink sink = {});
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool Terminal() const { return terminal; }

  // Writes a whole line (ending in a newline) above the status line.
  void Line(std::string_view line);
  // Replaces the status line; does nothing when not on a terminal.
  void Status(std::string_view status);
  // Ends the status line, leaving its last text on the screen, so that
  // what follows starts on a line of its own.
  void EndStatus();

 private:
  const bool terminal;
  Sink sink;
  base::Mutex muOut;
  std::string status GUARDED_BY(muOut);  // shown when not empty
};

}  // namespace drivlet::dataset
