// Process: runs a child program with explicit arguments and environment,
// captures its standard output and error in full, and waits with bounds.
// For process tests of the built binaries and for the test peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tests/testing/net.h"

namespace drivlet::test {

struct ProcessOptions {
  // A path, or a bare name looked up in PATH.
  std::string program;
  // argv[1..]; argv[0] is the program.
  std::vector<std::string> args;
  // "KEY=VALUE" entries. The child gets exactly these unless inheritEnv is
  // set; then it gets the parent's environment with these added or
  // replacing entries of the same key, and the keys in unsetEnv removed.
  std::vector<std::string> env;
  bool inheritEnv = false;
  std::vector<std::string> unsetEnv;
  // Where the child starts; empty means the parent's directory.
  std::string workDir;
};

// The environment of a child that inherits nothing of the test's own: the
// sanitizer options and TZ of this process, then extra ("KEY=VALUE").
std::vector<std::string> ChildEnv(std::vector<std::string> extra = {});

// How a child ended: exited with code, or killed by signal.
struct ExitStatus {
  bool exited = false;  // true: code is valid; false: signal is valid
  int code = -1;
  int signal = 0;

  bool ExitedWith(int want) const { return exited && code == want; }
  bool KilledBy(int want) const { return !exited && signal == want; }
  // "exit status 2" or "signal 15 (Terminated)", for assertion messages.
  std::string Describe() const;
};

// One child process. Start once; the destructor kills the child (SIGKILL)
// if it still runs and reaps it. Safe to call from several threads.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Spawns the child with an empty signal mask and default signal actions,
  // standard input from /dev/null and both output streams on pipes.
  // Fails if the program cannot be found or spawned.
  base::Error Start(const ProcessOptions& options);

  pid_t Pid() const { return pid; }
  // True until the child has been reaped.
  bool Running() const;

  // Sends sig to the child; fails once it has been reaped.
  base::Error Signal(int sig);

  // Waits until the child has ended and both streams are closed, at most
  // timeout. Returns the status, or nothing if the child still runs. If the
  // child ended but something else holds its streams open, the status is
  // returned at the deadline with the output read so far.
  std::optional<ExitStatus> Wait(
      std::chrono::milliseconds timeout = kDefaultWait);

  // SIGTERM, then SIGKILL if the child has not ended after grace; reaps it.
  // Returns the status (nothing only if it was never started).
  std::optional<ExitStatus> Stop(
      std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  // Everything read from the stream so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the stream contains needle, at most timeout, or until the
  // stream is closed. True if found.
  bool WaitForStdout(std::string_view needle,
                     std::chrono::milliseconds timeout = kDefaultWait);
  bool WaitForStderr(std::string_view needle,
                     std::chrono::milliseconds timeout = kDefaultWait);
  // Waits until done(all of standard error so far) holds, at most timeout,
  // or until the stream is closed. Returns the last value of done.
  bool WaitForStderrWhere(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout = kDefaultWait);
  // The same on standard output followed by standard error, until both
  // streams are closed.
  bool WaitForOutputWhere(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout = kDefaultWait);

 private:
  void ReadStreams(int outFd, int errFd, int wakeFd);
  void Reap();
  bool WaitForText(const std::string& stream, const bool& closed,
                   std::string_view needle, std::chrono::milliseconds timeout);

  pid_t pid = -1;
  int wakeRead = -1;   // the reader's end; closed by the destructor
  int wakeWrite = -1;  // written by the destructor to end the reader
  std::thread reader;
  std::thread reaper;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out;                   // guarded by mu
  std::string err;                   // guarded by mu
  bool outClosed = false;            // guarded by mu
  bool errClosed = false;            // guarded by mu
  std::optional<ExitStatus> status;  // guarded by mu
};

// The absolute path of a program: name itself if it contains "/", else the
// value of the environment variable envVar if set and not empty, else the
// first executable match in PATH, else the first existing fallback.
// Empty if none is found.
std::string FindProgram(const std::string& name, const char* envVar = nullptr,
                        const std::vector<std::string>& fallbacks = {});

// The running executable (/proc/self/exe resolved), so a test can run its
// own binary as a child, e.g. with --gtest_filter and an environment flag.
std::string SelfExecutable();

// Starts options, waits at most timeout and stops the child if it still
// runs then. For short runs such as "openssl ..." or "--help".
struct RunResult {
  base::Error err;  // the child could not be started, or timed out
  ExitStatus status;
  std::string out;
  std::string errText;  // the child's standard error
};
RunResult RunProgram(
    const ProcessOptions& options,
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace drivlet::test
