#include "base/stop_signals.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace drivlet::base {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::thread StartWithoutStopSignals(const char* name,
                                    std::function<void()> body) {
  // The new thread inherits the mask in force when it is made.
  const sigset_t block = StopSignals();
  sigset_t old;
  if (int err = pthread_sigmask(SIG_BLOCK, &block, &old); err != 0) {
    // Only an invalid argument fails, and these are constant.
    std::fprintf(stderr, "pthread_sigmask: error %d\n", err);
    std::abort();
  }
  std::thread t([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace drivlet::base
