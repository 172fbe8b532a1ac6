// The bus client against a peer that floods it with packets needing an
// answer while never reading the answers: the client must stop reading
// instead of queueing answers without bound, and lose none of them once
// the peer reads again.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "tests/testing/net.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::test {
namespace {

using namespace std::chrono_literals;

// If the peer gets this much out without being held up, the client is
// reading faster than it can answer.
constexpr std::size_t kFloodCap = 4 * 1024 * 1024;
// How long the peer's writes must stay blocked to count as held up.
constexpr std::chrono::milliseconds kHeldUp = 1000ms;

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads one whole packet (the client's CONNECT) from fd, blocking.
bool ReadPacket(int fd) {
  std::string got;
  char c;
  std::size_t length = 0, multiplier = 1;
  while (got.size() < 2 || (static_cast<uint8_t>(got.back()) & 0x80)) {
    if (read(fd, &c, 1) != 1) return false;
    got.push_back(c);
    if (got.size() >= 2) {
      length += (static_cast<uint8_t>(c) & 0x7f) * multiplier;
      multiplier *= 128;
    }
  }
  std::string body(length, '\0');
  std::size_t have = 0;
  while (have < length) {
    ssize_t n = read(fd, body.data() + have, length - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

TEST(ClientFloodTest, ReaderWaitsForTheWriterAndAnswersEverything) {
  const struct {
    const char* name;
    std::string packet;  // sent over and over
    std::string answer;  // what the client sends for each
  } cases[] = {
      {"PUBREL", std::string("\x62\x02\x00\x01", 4),
       std::string("\x70\x02\x00\x01", 4)},
      {"PUBREC", std::string("\x50\x02\x00\x01", 4),
       std::string("\x62\x02\x00\x01", 4)},
      {"QoS 1 PUBLISH", std::string("\x32\x05\x00\x01t\x00\x01", 7),
       std::string("\x40\x02\x00\x01", 4)},
      {"QoS 2 PUBLISH", std::string("\x34\x05\x00\x01t\x00\x01", 7),
       std::string("\x50\x02\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Unix socket: its buffers do not grow, so the peer is held up soon
    // after the client stops reading.
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = dir.File("flood.sock");
    Fd listener{socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_GE(listener.fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(
        bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
        << std::strerror(errno);
    ASSERT_EQ(listen(listener.fd, 1), 0);

    mqtt::ClientOptions o;
    o.broker = "unix://" + path;
    o.clientId = "flood";
    o.keepAlive = std::chrono::seconds(0);  // nothing but answers
    o.connectTimeout = 10s;
    mqtt::Client client(o);
    mqtt::Token connect = client.Connect();
    Fd peer{accept(listener.fd, nullptr, nullptr)};
    ASSERT_GE(peer.fd, 0);
    int small = 4096;
    setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ASSERT_TRUE(ReadPacket(peer.fd));
    ASSERT_TRUE(WriteAll(peer.fd, std::string("\x20\x02\x00\x00", 4)));
    ASSERT_TRUE(connect.WaitFor(kDefaultWait));
    ASSERT_FALSE(connect.Error()) << connect.Error().Text();

    // Flood without reading until the writes are held up.
    std::string chunk;
    while (chunk.size() < 4096) chunk += c.packet;
    std::size_t sent = 0;
    std::size_t offset = 0;  // into chunk, of a write cut short
    bool heldUp = false;
    while (sent < kFloodCap) {
      pollfd p{peer.fd, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(kHeldUp.count()));
      ASSERT_GE(ready, 0) << std::strerror(errno);
      if (ready == 0) {
        heldUp = true;
        break;
      }
      ssize_t n = send(peer.fd, chunk.data() + offset, chunk.size() - offset,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
      offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
    }
    EXPECT_TRUE(heldUp) << "the client read " << sent
                        << " bytes without answering them";

    // Finish the packet cut short, then read: every packet gets its
    // answer, in order.
    std::string rest = chunk.substr(
        offset, (c.packet.size() - offset % c.packet.size()) % c.packet.size());
    sent += rest.size();
    const std::size_t packets = sent / c.packet.size();
    const std::size_t want = packets * c.answer.size();
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer.fd, POLLIN, 0};
      if (!rest.empty()) p.events |= POLLOUT;
      if (poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLOUT) {
        ssize_t n = send(peer.fd, rest.data(), rest.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) rest.erase(0, static_cast<std::size_t>(n));
      }
      if (p.revents & POLLIN) {
        char buf[65536];
        ssize_t n = read(peer.fd, buf, sizeof(buf));
        ASSERT_GT(n, 0) << "the client closed the connection";
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ASSERT_EQ(got.size(), want);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < packets; ++i) {
      if (got.compare(i * c.answer.size(), c.answer.size(), c.answer) != 0) {
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(client.IsConnected());
    client.Disconnect(0);
  }
}

}  // namespace
}  // namespace drivlet::test
