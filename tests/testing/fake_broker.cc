/*
 * Plays an MQTT broker on a loopback port, answering each client from a script and recording what
 * it sends. One server thread runs Serve, which polls a wake pipe, the listening socket and the
 * open connections; OnReadable cuts the input into packets and Answer replies to them. Test
 * threads share the connection list with it under mu and sleep on changed, which is notified after
 * each pass that handled events. Calls that change what must be polled also write to the pipe,
 * because the poll has no timeout. A script must be set before its connection is accepted.
 */
#include "tests/testing/fake_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drivlet::test {
namespace {

// A send to a client that does not read gives up after this, so the
// server never wedges on one connection.
constexpr std::chrono::seconds kSendBound{5};

}  // namespace

// State of one accepted client, guarded by mu. It stays in the list after the close, so indexes
// keep their meaning and the packets can still be read.
struct FakeBroker::Connection {
  int fd = -1;
  ConnectionScript script;
  std::chrono::steady_clock::time_point acceptedAt;
  // Received bytes that do not yet make up a whole packet.
  Bytes buffer;
  std::vector<ReceivedPacket> packets;
  bool sawConnect = false;
  bool closed = false;
  // Set when the input cannot be framed, the first packet is not CONNECT, or a SUBSCRIBE or
  // PUBLISH does not parse; the connection is closed at the same time.
  bool malformed = false;
  bool paused = false;

  // May be called again after a close. The fd of -1 makes SendLocked refuse and Serve leave the
  // connection out of its poll.
  void CloseFd() {
    if (fd >= 0) close(fd);
    fd = -1;
    closed = true;
  }
};

FakeBroker::FakeBroker() = default;

FakeBroker::~FakeBroker() { Stop(); }

base::Error FakeBroker::Start() {
  if (server.joinable()) return base::NewError("fake broker already started");
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  int one = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero here, so the kernel picks a free port and getsockname reads it back.
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd, 16) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close may overwrite errno, so the cause is kept first.
    int e = errno;
    close(listenFd);
    listenFd = -1;
    return base::Errorf("listen: %s", std::strerror(e));
  }
  port = ntohs(a.sin_port);
  int wake[2];
  // Non-blocking at both ends: the drain loop in Serve ends when the pipe is empty, and Wake
  // cannot hang when it is full.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("pipe: %s", std::strerror(errno));
  }
  wakeRead = wake[0];
  wakeWrite = wake[1];
  // Started last, since the thread uses the descriptors set above without further checks.
  server = std::thread(&FakeBroker::Serve, this);
  return {};
}

void FakeBroker::Stop() {
  // The joined thread is no longer joinable, so a second call, such as the destructor's, does
  // nothing.
  if (!server.joinable()) return;
  {
    // The lock must be gone before the join: Serve takes mu to see stopping and would otherwise
    // never end.
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  Wake();
  server.join();
  std::lock_guard<std::mutex> lock(mu);
  for (auto& c : connections) c->CloseFd();
  close(listenFd);
  close(wakeRead);
  close(wakeWrite);
  listenFd = wakeRead = wakeWrite = -1;
  changed.notify_all();
}

std::string FakeBroker::Uri() const {
  return "tcp://127.0.0.1:" + std::to_string(port);
}

std::string FakeBroker::HostPort() const {
  return "127.0.0.1:" + std::to_string(port);
}

// Indexes count accepted connections from 0. The script is copied at accept, so a change does not
// reach a connection that already exists.
void FakeBroker::SetScript(size_t index, ConnectionScript script) {
  std::lock_guard<std::mutex> lock(mu);
  scripts[index] = std::move(script);
}

void FakeBroker::SetDefaultScript(ConnectionScript script) {
  std::lock_guard<std::mutex> lock(mu);
  defaultScript = std::move(script);
}

size_t FakeBroker::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu);
  return connections.size();
}

std::vector<std::chrono::steady_clock::time_point> FakeBroker::ConnectionTimes()
    const {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::chrono::steady_clock::time_point> t;
  for (const auto& c : connections) t.push_back(c->acceptedAt);
  return t;
}

// done runs with mu held, so it must read the members directly; calling a method that locks mu,
// such as Closed, would deadlock. On a timeout the result is that of a last check.
bool FakeBroker::WaitUntil(std::chrono::milliseconds timeout,
                           const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mu);
  return changed.wait_for(lock, timeout, done);
}

bool FakeBroker::WaitForConnections(size_t n,
                                    std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] { return connections.size() >= n; });
}

std::vector<ReceivedPacket> FakeBroker::Packets(size_t conn) const {
  std::lock_guard<std::mutex> lock(mu);
  if (conn >= connections.size()) return {};
  return connections[conn]->packets;
}

std::optional<ReceivedPacket> FakeBroker::WaitForPacket(
    size_t conn, size_t index, std::chrono::milliseconds timeout) {
  std::optional<ReceivedPacket> found;
  WaitUntil(timeout, [&] {
    if (conn >= connections.size()) return false;
    const auto& ps = connections[conn]->packets;
    if (index < ps.size()) found = ps[index];
    return found.has_value();
  });
  return found;
}

// nth counts from 0 among packets of this type only. With nth 1, the first match compares 0 with 1
// and raises seen, and the second match is returned.
std::optional<ReceivedPacket> FakeBroker::WaitForPacketType(
    size_t conn, uint8_t type, size_t nth, std::chrono::milliseconds timeout) {
  std::optional<ReceivedPacket> found;
  WaitUntil(timeout, [&] {
    if (conn >= connections.size()) return false;
    size_t seen = 0;
    for (const auto& p : connections[conn]->packets) {
      if (p.Type() == type && seen++ == nth) {
        found = p;
        return true;
      }
    }
    return false;
  });
  return found;
}

// False also for an index that has not connected yet, so false does not prove an open connection.
bool FakeBroker::Closed(size_t conn) const {
  std::lock_guard<std::mutex> lock(mu);
  return conn < connections.size() && connections[conn]->closed;
}

bool FakeBroker::WaitForClose(size_t conn, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] {
    return conn < connections.size() && connections[conn]->closed;
  });
}

bool FakeBroker::Malformed(size_t conn) const {
  std::lock_guard<std::mutex> lock(mu);
  return conn < connections.size() && connections[conn]->malformed;
}

// mu is held for the whole send, so a client that does not read can hold up the server thread and
// other callers until kSendBound.
base::Error FakeBroker::Send(size_t conn, const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mu);
  if (conn >= connections.size()) {
    return base::Errorf("no connection %d", conn);
  }
  return SendLocked(*connections[conn], bytes);
}

base::Error FakeBroker::Publish(size_t conn, std::string_view topic,
                                std::string_view payload) {
  return Send(conn, EncodePublish(topic, payload));
}

// Returns before the connection counts as closed; WaitForClose tells when the server thread has
// done it.
void FakeBroker::Close(size_t conn) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (conn >= connections.size()) return;
    Connection& c = *connections[conn];
    // The server thread may be polling this fd: shut it down here and let
    // that thread close it, so the number is never reused under it.
    if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    // A paused connection is not polled, so its shutdown would go unnoticed.
    c.paused = false;
  }
  Wake();
}

// Unread data then piles up in the kernel until its buffers fill and the client's sends stall.
void FakeBroker::PauseReading(size_t conn) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (conn < connections.size()) connections[conn]->paused = true;
  }
  Wake();
}

void FakeBroker::ResumeReading(size_t conn) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (conn < connections.size()) connections[conn]->paused = false;
  }
  Wake();
}

void FakeBroker::Wake() {
  char c = 0;
  // A write that fails because the pipe is full loses nothing: the bytes already there will end
  // the poll.
  ssize_t ignored = write(wakeWrite, &c, 1);
  (void)ignored;
}

// The caller holds mu. A failed send leaves the connection open; the read side finds out whether
// it is gone.
base::Error FakeBroker::SendLocked(Connection& c, const Bytes& bytes) {
  if (c.fd < 0) return base::NewError("connection closed");
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + kSendBound;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = send(c.fd, bytes.data() + done, bytes.size() - done,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        std::chrono::steady_clock::now() < deadline) {
      pollfd p{c.fd, POLLOUT, 0};
      // Waits in steps of 100 ms, so the deadline is checked again even if the socket never
      // becomes writable.
      poll(&p, 1, 100);
      continue;
    }
    return base::Errorf("send: %s", std::strerror(errno));
  }
  return {};
}

void FakeBroker::Answer(Connection& c, const ReceivedPacket& p) {
  const ConnectionScript& s = c.script;
  const Bytes& b = p.bytes;
  auto packetId = [&]() -> uint16_t {
    // Packet id right after the fixed header of SUBSCRIBE, UNSUBSCRIBE,
    // PUBREL (and after the topic of a PUBLISH, handled there).
    size_t i = 1;
    while (i < b.size() && (b[i] & 0x80)) ++i;
    // Steps past the last length byte. For a2 06 00 01 the loop stops at i = 1, i becomes 2, and
    // the id is 00 01, that is 1.
    ++i;
    if (i + 1 >= b.size()) return 0;
    return static_cast<uint16_t>(b[i] << 8 | b[i + 1]);
  };
  // MQTT requires CONNECT first. A later CONNECT reaches the switch below and gets no answer.
  if (!c.sawConnect) {
    c.sawConnect = true;
    if (p.Type() != kConnect) {
      c.malformed = true;
      c.CloseFd();
      return;
    }
    switch (s.connectReply) {
      case ConnectReply::kConnack:
        (void)SendLocked(c, EncodeConnack(s.connackCode, s.sessionPresent));
        if (s.connackCode != 0 && s.closeAfterRefusal) c.CloseFd();
        return;
      case ConnectReply::kSilent:
        return;
      case ConnectReply::kClose:
        c.CloseFd();
        return;
      case ConnectReply::kNonConnack:
        (void)SendLocked(c, EncodePingresp());
        return;
      case ConnectReply::kRaw:
        (void)SendLocked(c, s.rawReply);
        if (s.closeAfterRefusal) c.CloseFd();
        return;
      // Announces a body of 268435455 bytes, the largest length four length bytes can hold, and
      // sends none of it.
      case ConnectReply::kOversize:
        (void)SendLocked(c, {kConnack << 4, 0xff, 0xff, 0xff, 0x7f});
        return;
    }
    return;
  }
  switch (p.Type()) {
    case kPingreq:
      if (s.answerPingreq) (void)SendLocked(c, EncodePingresp());
      return;
    case kSubscribe: {
      if (!s.answerSubscribe) return;
      auto [fields, err] = ParseSubscribe(b);
      if (err) {
        c.malformed = true;
        c.CloseFd();
        return;
      }
      std::vector<uint8_t> codes;
      for (const auto& [filter, qos] : fields.filters) {
        auto it = s.subackCodes.find(filter);
        // Codes follow the order of the filters, as SUBACK requires; a filter without a scripted
        // code is granted the QoS it asked for.
        codes.push_back(it != s.subackCodes.end() ? it->second : qos);
      }
      (void)SendLocked(c, EncodeSuback(fields.packetId, codes));
      return;
    }
    case kUnsubscribe:
      if (s.answerUnsubscribe) {
        (void)SendLocked(c, EncodeUnsuback(packetId()));
      }
      return;
    case kPublish: {
      auto [fields, err] = ParsePublish(b);
      if (err) {
        c.malformed = true;
        c.CloseFd();
        return;
      }
      if (fields.qos == 1) {
        (void)SendLocked(c, EncodePuback(fields.packetId));
      } else if (fields.qos == 2) {
        (void)SendLocked(
            c, {kPubrec << 4, 2, static_cast<uint8_t>(fields.packetId >> 8),
                static_cast<uint8_t>(fields.packetId)});
      }
      return;
    }
    case kPubrel: {
      uint16_t id = packetId();
      (void)SendLocked(c, {kPubcomp << 4, 2, static_cast<uint8_t>(id >> 8),
                           static_cast<uint8_t>(id)});
      return;
    }
    case kDisconnect:
      // Sent before the close, so the client can receive bytes after its own DISCONNECT.
      if (!s.afterDisconnect.empty()) (void)SendLocked(c, s.afterDisconnect);
      if (s.closeOnDisconnect) c.CloseFd();
      return;
    default:
      return;
  }
}

// Runs on the server thread with mu held. One read may bring part of a packet or several, so whole
// packets are taken from the buffer and the rest waits. If only c0 of a PINGREQ (c0 00) has
// arrived, it stays until the 00 comes.
void FakeBroker::OnReadable(Connection& c) {
  uint8_t buf[65536];
  ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    c.CloseFd();
    return;
  }
  c.buffer.insert(c.buffer.end(), buf, buf + n);
  // Answer may close the connection, and packets still in the buffer are then dropped.
  while (!c.closed) {
    Frame f = FramePacket(c.buffer.data(), c.buffer.size());
    if (f.kind == Frame::kIncomplete) return;
    if (f.kind == Frame::kMalformed) {
      c.malformed = true;
      c.CloseFd();
      return;
    }
    ReceivedPacket p;
    p.bytes.assign(c.buffer.begin(), c.buffer.begin() + f.size);
    p.at = std::chrono::steady_clock::now();
    c.buffer.erase(c.buffer.begin(), c.buffer.begin() + f.size);
    // Recorded before the answer, so a packet that makes Answer close the connection is listed
    // too.
    c.packets.push_back(p);
    Answer(c, p);
  }
}

void FakeBroker::Serve() {
  std::vector<pollfd> fds;
  std::vector<Connection*> owners;
  for (;;) {
    fds.clear();
    owners.clear();
    {
      // Held only while the poll set is built; keeping it during the poll would block the test
      // threads.
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      fds.push_back({wakeRead, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      for (auto& c : connections) {
        if (c->fd < 0 || c->paused) continue;
        fds.push_back({c->fd, POLLIN, 0});
        owners.push_back(c.get());
      }
    }
    int r = poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char drain[64];
      // Bytes left in the pipe would make every later poll return at once.
      while (read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->acceptedAt = std::chrono::steady_clock::now();
        // The size before the push is the new connection's index, so the first client gets script
        // 0.
        auto it = scripts.find(connections.size());
        c->script = it != scripts.end() ? it->second : defaultScript;
        connections.push_back(std::move(c));
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // The first two entries are the pipe and the listener, so fds[2] belongs to owners[0]. A
      // connection accepted in this pass is not in fds and is first polled in the next.
      Connection& c = *owners[i - 2];
      if (c.fd != fds[i].fd || !fds[i].revents) continue;
      OnReadable(c);
    }
    changed.notify_all();
  }
}

}  // namespace drivlet::test
