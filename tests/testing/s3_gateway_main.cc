// s3_gateway: starts the tests' Ceph gateway for a benchmark or by hand,
// prints "endpoint=<url> access=<key> secret=<key> conf=<path>" on one line,
// and stops it (in order, by PID) when standard input ends or on SIGTERM.
//   s3_gateway [store-bytes]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/testing/s3_gateway.h"

int main(int argc, char** argv) {
  drivlet::test::S3GatewayOptions options;
  if (argc > 1) options.storeBytes = std::strtoull(argv[1], nullptr, 10);
  // Stop signals end the wait below instead of the process, so that the
  // gateway's processes are stopped too.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  drivlet::test::S3Gateway gw(options);
  if (auto err = gw.Start()) {
    std::fprintf(stderr, "s3_gateway: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("endpoint=%s access=%s secret=%s conf=%s\n",
              gw.Endpoint().c_str(), gw.AccessKey().c_str(),
              gw.SecretKey().c_str(), gw.ConfigPath().c_str());
  std::fflush(stdout);
  // A thread-free wait for either: standard input's end or a signal.
  signal(SIGCHLD, SIG_DFL);
  for (;;) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(0, &fds);
    timeval tv{0, 200000};
    if (select(1, &fds, nullptr, nullptr, &tv) > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)) break;
  }
  gw.Stop();
  return 0;
}
