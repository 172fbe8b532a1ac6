/*
 * Runs child programs and captures what they print. Start forks the child and then starts two
 * threads: ReadStreams collects standard output and error from pipes, and Reap waits for the exit
 * and stores the status. Both publish their results under mu and signal changed, which the Wait
 * functions sleep on. A Process covers one run, since pid is never reset, and its destructor kills
 * a child that is still running before it joins the threads. RunProgram wraps the whole sequence
 * in one call.
 */
#include "tests/testing/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace drivlet::test {

// Passes on the sanitizer options and TZ if they are set here, then appends extra. Duplicate keys
// are kept, with the entry from extra last.
std::vector<std::string> ChildEnv(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                          "TSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(key)) {
      env.push_back(std::string(key) + "=" + v);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}
namespace {

using Clock = std::chrono::steady_clock;

// The regular-file test matters because access grants X_OK on a directory that can be searched.
bool Executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string KeyOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// The child's environment as "KEY=VALUE" strings.
std::vector<std::string> ChildEnv(const ProcessOptions& o) {
  // A later entry replaces the value but keeps the first one's place: inherited A=1, B=2 with A=3
  // in o.env gives A=3, B=2. Removal by unsetEnv happens before o.env is applied, so it affects
  // inherited entries and not those given explicitly.
  std::map<std::string, std::string> byKey;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    std::string key = KeyOf(entry);
    if (!byKey.count(key)) order.push_back(key);
    byKey[key] = entry;
  };
  if (o.inheritEnv) {
    for (char** e = environ; e && *e; ++e) put(*e);
    for (const auto& key : o.unsetEnv) byKey.erase(key);
  }
  for (const auto& entry : o.env) put(entry);
  std::vector<std::string> env;
  for (const auto& key : order) {
    auto it = byKey.find(key);
    if (it != byKey.end()) env.push_back(it->second);
  }
  return env;
}

// The pointers lead into strings, which must outlive the result and stay unchanged. The closing
// null is how execve finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

// For a signal the text looks like "signal 9 (Killed)".
std::string ExitStatus::Describe() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* name = strsignal(signal);
  return "signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
}

// A name with a slash and a value taken from envVar are returned unchecked; PATH entries and
// fallbacks must pass Executable. An empty result means nothing was found.
std::string FindProgram(const std::string& name, const char* envVar,
                        const std::vector<std::string>& fallbacks) {
  if (name.find('/') != std::string::npos) return name;
  if (envVar) {
    const char* v = std::getenv(envVar);
    if (v && *v) return v;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing colon count as an empty entry, which means the current directory. For
  // "/usr/bin:" the second round has start 9, equal to the size, and so looks in ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (Executable(candidate)) return candidate;
    start = end + 1;
  }
  for (const auto& f : fallbacks) {
    if (Executable(f)) return f;
  }
  return "";
}

std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating null, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
}

// Returns once the child has either executed the program or reported why it could not. After a
// failed exec pid is set all the same, so the destructor cleans up and a second Start is refused.
base::Error Process::Start(const ProcessOptions& options) {
  if (pid > 0) return base::NewError("process already started");
  std::string program = FindProgram(options.program);
  if (program.empty() || !Executable(program)) {
    return base::Errorf("program %q not found", options.program);
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed in a threaded parent.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = ChildEnv(options);
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);
  const char* workDir =
      options.workDir.empty() ? nullptr : options.workDir.c_str();

  // execPipe carries the errno of a failed chdir or execve. Its write end is close-on-exec, so a
  // successful execve closes it and the parent reads 0 bytes, while a failure delivers an int.
  int outPipe[2], errPipe[2], wakePipe[2], execPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    return base::Errorf("pipe: %s", std::strerror(errno));
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(wakePipe, O_CLOEXEC) != 0 ||
      pipe2(execPipe, O_CLOEXEC) != 0) {
    return base::Errorf("pipe: %s", std::strerror(errno));
  }

  pid_t child = fork();
  if (child < 0) return base::Errorf("fork: %s", std::strerror(errno));
  if (child == 0) {
    // A blocked signal mask and ignored signals survive execve, so both are reset; otherwise the
    // program could miss a SIGTERM that the parent blocks or ignores. sigaction fails for SIGKILL
    // and SIGSTOP, which does not matter here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    // dup2 leaves close-on-exec off on the new descriptors, so 1 and 2 stay open in the program
    // while the pipe originals close.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Its own process group, so that a signal sent to the test's group
    // (a terminal's ^C) does not reach it behind the test's back.
    setpgid(0, 0);
    if (workDir && chdir(workDir) != 0) {
      int e = errno;
      ssize_t ignored = write(execPipe[1], &e, sizeof e);
      (void)ignored;
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = write(execPipe[1], &e, sizeof e);
    (void)ignored;
    // _exit skips the atexit handlers and stdio buffers copied from the parent, which exit would
    // run and flush a second time.
    _exit(127);
  }
  // The parent must drop its write ends: a pipe reports end of file when the last writer is gone,
  // so a copy kept here would leave the read below and the reader thread waiting forever.
  close(outPipe[1]);
  close(errPipe[1]);
  close(execPipe[1]);
  int execErr = 0;
  ssize_t n;
  do {
    n = read(execPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  close(execPipe[0]);
  pid = child;
  wakeRead = wakePipe[0];
  wakeWrite = wakePipe[1];
  // The reader thread takes over the two read ends and closes them itself. pid is stored before
  // either thread starts, so Reap can read it without mu.
  reader = std::thread(&Process::ReadStreams, this, outPipe[0], errPipe[0],
                       wakePipe[0]);
  reaper = std::thread(&Process::Reap, this);
  if (n > 0) {
    // The child is already on its way out with 127. Waiting lets the reaper store that status
    // before the error is returned.
    Wait(std::chrono::seconds(5));
    return base::Errorf("cannot run %q: %s", program, std::strerror(execErr));
  }
  return {};
}

// Moves output into out and err until both streams end or the destructor wakes it. Reading happens
// outside mu, so callers are held up just for the append.
void Process::ReadStreams(int outFd, int errFd, int wakeFd) {
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    // poll skips negative descriptors, so a stream that has ended no longer wakes the loop.
    pollfd p[3] = {{outOpen ? outFd : -1, POLLIN, 0},
                   {errOpen ? errFd : -1, POLLIN, 0},
                   {wakeFd, POLLIN, 0}};
    int r = poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone, and
      // the read then returns 0 and marks the stream as ended.
      if (!p[i].revents) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        (i == 0 ? outClosed : errClosed) = true;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
      changed.notify_all();
    }
  }
  close(outFd);
  close(errFd);
  // wakeFd stays open until the destructor has written to it.
  (void)wakeFd;
  std::lock_guard<std::mutex> lock(mu);
  // Set on every way out, including a wake-up or a poll error, so that no waiter keeps waiting for
  // output that will not be read.
  outClosed = errClosed = true;
  changed.notify_all();
}

void Process::Reap() {
  // Wait without reaping first, so that the pid stays ours (a zombie)
  // until the status is stored under the lock: Signal() can never hit a
  // reused pid.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    if (r == 0 || errno != EINTR) break;
  }
  std::lock_guard<std::mutex> lock(mu);
  int wstatus = 0;
  pid_t r;
  do {
    // waitid has already seen the exit, so this returns without a long wait while mu is held.
    r = waitpid(pid, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus s;
  if (r == pid && WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (r == pid && WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  status = s;
  changed.notify_all();
}

// The order counts: kill, join the reaper, let the output drain, wake and join the reader, then
// close the wake pipe. wakeRead stays open until after the write, which would otherwise raise
// SIGPIPE.
Process::~Process() {
  if (pid <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!status) {
      kill(pid, SIGCONT);
      kill(pid, SIGKILL);
    }
  }
  if (reaper.joinable()) reaper.join();
  {
    // Give the streams a moment to drain what the child wrote last, then
    // end the reader even if a grandchild still holds them open.
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, std::chrono::seconds(2),
                     [&] { return outClosed && errClosed; });
  }
  char c = 0;
  ssize_t ignored = write(wakeWrite, &c, 1);
  (void)ignored;
  if (reader.joinable()) reader.join();
  close(wakeRead);
  close(wakeWrite);
}

bool Process::Running() const {
  std::lock_guard<std::mutex> lock(mu);
  return pid > 0 && !status;
}

// mu is held across the check and the kill, so Reap cannot release the pid in between. The signal
// goes to the child alone, not to processes it has started.
base::Error Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu);
  if (pid <= 0) return base::NewError("process not started");
  if (status) return base::NewError("process has ended");
  if (kill(pid, sig) != 0) {
    return base::Errorf("kill: %s", std::strerror(errno));
  }
  return {};
}

// Waits for the exit and for both streams to end, so the captured output is complete on an early
// return. If a grandchild keeps a stream open, the call lasts the full timeout and still returns
// the status; nullopt means not started or not yet reaped.
std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu);
  if (pid <= 0) return std::nullopt;
  changed.wait_for(lock, timeout,
                   [&] { return status && outClosed && errClosed; });
  return status;
}

// Signal errors are ignored because the child may have ended already, in which case Wait yields
// the stored status. SIGKILL follows when grace runs out, with up to 30 s more for the reaper.
std::optional<ExitStatus> Process::Stop(std::chrono::milliseconds grace) {
  if (pid <= 0) return std::nullopt;
  // A stopped child takes the SIGTERM as soon as it runs again.
  (void)Signal(SIGTERM);
  (void)Signal(SIGCONT);
  auto s = Wait(grace);
  if (s) return s;
  (void)Signal(SIGKILL);
  return Wait(std::chrono::seconds(30));
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu);
  return out;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu);
  return err;
}

// stream and closed are references to members guarded by mu, so they are read after locking. The
// search covers all text so far, which finds a needle that arrived in two reads, such as "rea" and
// then "dy". A closed stream ends the wait early.
bool Process::WaitForText(const std::string& stream, const bool& closed,
                          std::string_view needle,
                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu);
  changed.wait_for(lock, timeout, [&] {
    return stream.find(needle) != std::string::npos || closed;
  });
  return stream.find(needle) != std::string::npos;
}

bool Process::WaitForStdout(std::string_view needle,
                            std::chrono::milliseconds timeout) {
  return WaitForText(out, outClosed, needle, timeout);
}

bool Process::WaitForStderr(std::string_view needle,
                            std::chrono::milliseconds timeout) {
  return WaitForText(err, errClosed, needle, timeout);
}

// done runs with mu held, so it must not call methods of this Process that lock mu, such as
// Stderr().
bool Process::WaitForStderrWhere(
    const std::function<bool(const std::string&)>& done,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu);
  changed.wait_for(lock, timeout, [&] { return done(err) || errClosed; });
  return done(err);
}

// done sees all of out followed by all of err, not the order of printing, and runs under mu as
// well. Both streams must close before the wait gives up early.
bool Process::WaitForOutputWhere(
    const std::function<bool(const std::string&)>& done,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu);
  changed.wait_for(lock, timeout,
                   [&] { return done(out + err) || (outClosed && errClosed); });
  return done(out + err);
}

// On a timeout err is set, but the child is stopped and its status and output so far are still
// filled in. Callers should check err before they rely on status.
RunResult RunProgram(const ProcessOptions& options,
                     std::chrono::milliseconds timeout) {
  RunResult r;
  Process p;
  r.err = p.Start(options);
  if (r.err) return r;
  auto s = p.Wait(timeout);
  if (!s) {
    r.err = base::Errorf("%s did not end within %d ms", options.program,
                         static_cast<long long>(timeout.count()));
    s = p.Stop();
  }
  if (s) r.status = *s;
  r.out = p.Stdout();
  r.errText = p.Stderr();
  return r;
}

}  // namespace drivlet::test
