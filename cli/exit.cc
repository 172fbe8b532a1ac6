// The signal watcher.
#include "cli/exit.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/stop_signals.h"

namespace drivlet::cli {
namespace {

// The signal queue: the handler writes one byte per signal into a
// non-blocking pipe and the watcher reads the first. Whichever thread the
// kernel picks to run the handler, the signal ends up with the watcher;
// once the pipe is full further signals are dropped, as are those that come
// after the first (the watcher never reads again).
int queueRead = -1;
// Read by the handler on any thread; a lock-free atomic is safe there.
std::atomic<int> queueWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // Nothing to do on failure: a full pipe already holds a signal.
  [[maybe_unused]] const ssize_t n = ::write(queueWrite.load(), &byte, 1);
  errno = saved;
}

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::fflush(nullptr);
  std::_Exit(2);
}

// Reads one byte from the pipe or one signal from the signalfd: true once
// a signal has been taken.
bool TakeSignal(const pollfd& ready, int fd, std::size_t size,
                const char* what) {
  if ((ready.revents & (POLLIN | POLLERR | POLLHUP)) == 0) return false;
  signalfd_siginfo info;
  const ssize_t n = ::read(fd, &info, size);
  if (n == static_cast<ssize_t>(size)) return true;
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  Fail(what);
}

[[noreturn]] void Watch(service::Part& p) {
  // The two signals stay blocked here, as in every thread HandleExit's
  // caller starts, so a signal waits pending until this thread takes it
  // from the signalfd: no handler runs at an arbitrary point. (Under
  // ThreadSanitizer a handler that ran in this thread was at times never
  // called back, and a stop at start-up hung.) A thread started earlier
  // that leaves them unblocked, as a library's might, runs the handler
  // instead, which reaches this thread through the pipe.
  const sigset_t set = base::StopSignals();
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) Fail("signal watcher: signalfd");
  for (;;) {
    pollfd ready[2] = {{queueRead, POLLIN, 0}, {signals, POLLIN, 0}};
    const int polled = ::poll(ready, 2, -1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) Fail("signal watcher: poll");
    if (TakeSignal(ready[1], signals, sizeof(signalfd_siginfo),
                   "signal watcher: read signalfd") ||
        TakeSignal(ready[0], queueRead, 1, "signal watcher: read")) {
      break;
    }
  }
  p.Stop();
  // Ends here, at once: the main thread may still be running its cleanups,
  // and static destructors must not run under threads that still use what
  // they destroy.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void HandleExit(service::Part& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) Fail("signal watcher: pipe");
  queueRead = fds[0];
  queueWrite.store(fds[1]);
  // The watcher blocks in read; only the writing end is non-blocking.
  const int flags = ::fcntl(queueRead, F_GETFL);
  if (flags < 0 || ::fcntl(queueRead, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Fail("signal watcher: fcntl");
  }

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // SIGKILL cannot be caught; it is left as it is.
  for (const int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) Fail("signal watcher: sigaction");
  }
  // The calling thread and the threads it starts from now on, the watcher
  // included, leave the two signals to the watcher's signalfd.
  const sigset_t set = base::StopSignals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    Fail("signal watcher: pthread_sigmask");
  }
  std::thread(Watch, std::ref(p)).detach();
}

}  // namespace drivlet::cli
