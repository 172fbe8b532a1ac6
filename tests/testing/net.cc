/*
 * Probes loopback listeners by opening real connections and dropping them again. Retry repeats an
 * attempt until it succeeds or its deadline passes, and both waits hand it TryConnect with an
 * address built beforehand. A listener therefore sees an extra connection that carries no data
 * when a wait succeeds. The functions share no state.
 */
#include "tests/testing/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace drivlet::test {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between two tries to connect to a peer that is still starting.
constexpr std::chrono::milliseconds kRetryPause{20};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One connect attempt, bounded by the remaining time.
bool TryConnect(int family, const sockaddr* addr, socklen_t len,
                std::chrono::milliseconds bound) {
  // Non-blocking, so a peer that neither accepts nor refuses cannot hold the attempt past bound.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, addr, len) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) == 1) {
      // poll also reports a connect that failed, so SO_ERROR decides: 0 means connected,
      // ECONNREFUSED means not.
      int soErr = 0;
      socklen_t l = sizeof soErr;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l) == 0 && soErr == 0;
    }
  }
  close(fd);
  return ok;
}

template <class Attempt>
bool Retry(std::chrono::milliseconds timeout, Attempt attempt) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    // poll takes a negative timeout as no limit, so left stays at 1 ms or more. A timeout of 0
    // still gets one attempt of 1 ms before the deadline check ends the loop.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (attempt(left)) return true;
    if (Clock::now() >= deadline) return false;
    // Polling here is about a peer process getting ready, not about
    // ordering threads of ours: there is nothing to wait on instead.
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(0);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  close(fd);
  return port;
}

bool WaitForTcpPort(int port, std::chrono::milliseconds timeout) {
  sockaddr_in a = Loopback(port);
  return Retry(timeout, [&](std::chrono::milliseconds left) {
    return TryConnect(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a, left);
  });
}

bool WaitForUnixSocket(const std::string& path,
                       std::chrono::milliseconds timeout) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path and its terminating null must both fit: with the 108 bytes Linux has, 107 characters
  // pass and 108 fail at once, without a try.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return Retry(timeout, [&](std::chrono::milliseconds left) {
    return TryConnect(AF_UNIX, reinterpret_cast<sockaddr*>(&a), sizeof a, left);
  });
}

}  // namespace drivlet::test
