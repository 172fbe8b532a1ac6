#include "tests/testing/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drivlet::test {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RawClient::~RawClient() { Close(); }

base::Error RawClient::Dial(int port, std::chrono::milliseconds timeout) {
  Close();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      Close();
      return base::Errorf("connect: %s", std::strerror(e));
    }
    pollfd p{fd, POLLOUT, 0};
    int soErr = ETIMEDOUT;
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      socklen_t l = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l);
    }
    if (soErr != 0) {
      Close();
      return base::Errorf("connect: %s", std::strerror(soErr));
    }
  }
  return {};
}

base::Error RawClient::Connect(int port, const ConnectOptions& options,
                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (auto err = Dial(port, timeout)) return err;
  if (auto err = Send(EncodeConnect(options))) return err;
  auto [packet, err] = ReadPacket(std::chrono::milliseconds(MsLeft(deadline)));
  if (err) return base::Errorf("waiting for CONNACK: %v", err);
  auto [connack, perr] = ParseConnack(packet);
  if (perr) return perr;
  if (connack.code != 0) {
    return base::Errorf("CONNACK return code %d", int{connack.code});
  }
  return {};
}

base::Error RawClient::Subscribe(std::string_view filter, uint8_t qos,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  uint16_t id = nextId++;
  if (nextId == 0) nextId = 1;
  if (auto err = Send(EncodeSubscribe(id, filter, qos))) return err;
  for (;;) {
    auto [packet, err] =
        ReadPacket(std::chrono::milliseconds(MsLeft(deadline)));
    if (err) return base::Errorf("waiting for SUBACK: %v", err);
    if (!packet.empty() && (packet[0] >> 4) == kPublish) {
      auto [p, perr] = ParsePublish(packet);
      if (!perr) early.push_back(std::move(p));
      continue;
    }
    if (packet.empty() || (packet[0] >> 4) != kSuback) continue;
    auto [suback, serr] = ParseSuback(packet);
    if (serr) return serr;
    if (suback.packetId != id) continue;
    if (suback.codes.size() != 1 || suback.codes[0] == 0x80) {
      return base::Errorf("subscription to %q refused", filter);
    }
    return {};
  }
}

base::Error RawClient::Publish(std::string_view topic, std::string_view payload,
                               bool retain) {
  return Send(EncodePublish(topic, payload, 0, retain));
}

base::Result<PublishFields> RawClient::ReadPublish(
    std::chrono::milliseconds timeout) {
  if (!early.empty()) {
    PublishFields p = std::move(early.front());
    early.erase(early.begin());
    return {p, {}};
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto [packet, err] =
        ReadPacket(std::chrono::milliseconds(MsLeft(deadline)));
    if (err) return {{}, err};
    if (!packet.empty() && (packet[0] >> 4) == kPublish) {
      return ParsePublish(packet);
    }
  }
}

base::Result<Bytes> RawClient::ReadPacket(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Frame f = FramePacket(buffer.data(), buffer.size());
    if (f.kind == Frame::kMalformed) {
      return {{}, base::NewError("malformed remaining length")};
    }
    if (f.kind == Frame::kComplete) {
      Bytes p(buffer.begin(), buffer.begin() + f.size);
      buffer.erase(buffer.begin(), buffer.begin() + f.size);
      return {p, {}};
    }
    if (fd < 0) return {{}, base::NewError("not connected")};
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return {{}, base::NewError("timed out")};
    uint8_t buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {{}, base::NewError("connection closed")};
    buffer.insert(buffer.end(), buf, buf + n);
  }
}

base::Error RawClient::Send(const Bytes& bytes) {
  if (fd < 0) return base::NewError("not connected");
  size_t done = 0;
  const auto deadline = Clock::now() + kDefaultWait;
  while (done < bytes.size()) {
    ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && MsLeft(deadline) > 0) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, MsLeft(deadline));
      continue;
    }
    return base::Errorf("send: %s", std::strerror(errno));
  }
  return {};
}

void RawClient::Disconnect() {
  if (fd >= 0) (void)Send(EncodeDisconnect());
  Close();
}

void RawClient::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
  buffer.clear();
}

}  // namespace drivlet::test
