// loadgen: the load of the record-pipeline benchmark, measured from outside
// the recorder. A publisher sends what the camera, steering and switch
// services would (a switch, a steering value, then frames); a receiver on
// the records topic counts the records and takes each frame's latency from
// the send time carried in the frame's reference id.
//
// It speaks the few MQTT 3.1.1 packets it needs over plain blocking sockets
// instead of using the recorder's own bus client: the load must not share
// the code under test (nor its threads and queues), and the receiver takes
// its time stamp in the thread that reads the socket.
//
// Protocol with the driver: after the warm-up (the candidate has produced a
// record, so it has subscribed every topic) it prints "ready" and waits for
// a line on stdin; then it runs the load and prints one JSON summary line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{5000};
constexpr milliseconds kReconnectPause{100};
constexpr milliseconds kWarmupPause{50};
constexpr milliseconds kClosedLoopStall{2000};
constexpr size_t kIdSize = 25;  // "%08x:%016llx": sequence, send time
constexpr char kWarmPrefix[] = "warmwarm";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "loadgen: %s\n", msg.c_str());
  std::exit(1);
}

struct Settings {
  std::string host = "127.0.0.1";
  int64_t port = 1883;
  std::string frameTopic = "bench/camera";
  std::string steeringTopic = "bench/steering";
  std::string switchTopic = "bench/switch";
  std::string recordsTopic = "bench/records";
  std::string mode = "closed";  // closed, rate or flood
  int64_t frameSize = 100 * 1024;
  int64_t count = 1000;  // frames (closed, flood)
  int64_t rate = 30;     // frames per second (rate)
  int64_t seconds = 10;  // duration (rate)
  int64_t window = 8;    // frames in flight (closed)
  int64_t recording = 1;
  int64_t recordsAreFrames = 0;  // the records are the frames themselves
  int64_t quietMs = 1000;        // drain ends after this long with no record
  int64_t maxDrainMs = 30000;
  int64_t warmupMs = 30000;
  int64_t handshake = 1;
  std::string dump;  // per-frame send and receive times, if set
};

void ParseArgs(int argc, char** argv, Settings& s) {
  struct Opt {
    const char* name;
    std::string* text;
    int64_t* num;
  } opts[] = {
      {"host", &s.host, nullptr},
      {"port", nullptr, &s.port},
      {"frame-topic", &s.frameTopic, nullptr},
      {"steering-topic", &s.steeringTopic, nullptr},
      {"switch-topic", &s.switchTopic, nullptr},
      {"records-topic", &s.recordsTopic, nullptr},
      {"mode", &s.mode, nullptr},
      {"frame-size", nullptr, &s.frameSize},
      {"count", nullptr, &s.count},
      {"rate", nullptr, &s.rate},
      {"seconds", nullptr, &s.seconds},
      {"window", nullptr, &s.window},
      {"recording", nullptr, &s.recording},
      {"records-are-frames", nullptr, &s.recordsAreFrames},
      {"quiet-ms", nullptr, &s.quietMs},
      {"max-drain-ms", nullptr, &s.maxDrainMs},
      {"warmup-ms", nullptr, &s.warmupMs},
      {"handshake", nullptr, &s.handshake},
      {"dump", &s.dump, nullptr},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.size() < 2 || arg[0] != '-' || eq == std::string::npos) {
      Die("arguments are -name=value; got " + arg);
    }
    std::string name =
        arg.substr(arg[1] == '-' ? 2 : 1, eq - 1 - (arg[1] == '-'));
    std::string value = arg.substr(eq + 1);
    Opt* hit = nullptr;
    for (Opt& o : opts) {
      if (name == o.name) hit = &o;
    }
    if (!hit) Die("unknown option -" + name);
    if (hit->text) {
      *hit->text = value;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno) {
      Die("invalid number for -" + name + ": " + value);
    }
    *hit->num = n;
  }
  if (s.mode != "closed" && s.mode != "rate" && s.mode != "flood") {
    Die("-mode is closed, rate or flood");
  }
  if (s.frameSize < 0 || s.count < 0 || s.rate <= 0 || s.seconds < 0 ||
      s.window <= 0) {
    Die("sizes, counts and rates must not be negative");
  }
}

// --- MQTT 3.1.1, the packets this program needs ---------------------------

void AppendLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xFF));
  out.append(s);
}

std::string ConnectPacket(const std::string& clientId) {
  std::string body;
  AppendString(body, "MQTT");
  body.push_back(4);     // level 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);     // keep-alive 0: no pings needed
  body.push_back(0);
  AppendString(body, clientId);
  std::string out(1, '\x10');
  AppendLength(out, body.size());
  return out + body;
}

std::string SubscribePacket(const std::string& filter) {
  std::string body("\x00\x01", 2);
  AppendString(body, filter);
  body.push_back(0);
  std::string out(1, '\x82');
  AppendLength(out, body.size());
  return out + body;
}

// Header of a QoS 0 PUBLISH with payloadSize bytes to follow.
std::string PublishHeader(const std::string& topic, size_t payloadSize) {
  std::string out(1, '\x30');
  AppendLength(out, 2 + topic.size() + payloadSize);
  AppendString(out, topic);
  return out;
}

bool WriteAll(int fd, const iovec* iov, int n) {
  std::vector<iovec> v(iov, iov + n);
  size_t at = 0;
  while (at < v.size()) {
    ssize_t w = ::writev(fd, &v[at], static_cast<int>(v.size() - at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (at < v.size() && left >= v[at].iov_len) {
      left -= v[at].iov_len;
      ++at;
    }
    if (at < v.size()) {
      v[at].iov_base = static_cast<char*>(v[at].iov_base) + left;
      v[at].iov_len -= left;
    }
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  return WriteAll(fd, &v, 1);
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one whole packet (first byte and body); false on a closed link.
bool ReadPacket(int fd, uint8_t& first, std::string& body) {
  char c;
  if (!ReadFull(fd, &c, 1)) return false;
  first = static_cast<uint8_t>(c);
  size_t len = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    if (!ReadFull(fd, &c, 1)) return false;
    len |= static_cast<size_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) break;
  }
  body.resize(len);
  return len == 0 || ReadFull(fd, body.data(), len);
}

// Connects and sends CONNECT; -1 if the broker is not there or refuses.
// If filter is set, also subscribes it and waits for the SUBACK.
int Dial(const Settings& s, const std::string& clientId,
         const std::string& filter) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port));
  if (::inet_pton(AF_INET, s.host.c_str(), &addr.sin_addr) != 1) {
    Die("-host must be an IPv4 address");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{kConnectTimeout.count() / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  uint8_t first = 0;
  std::string body;
  bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      WriteAll(fd, ConnectPacket(clientId)) && ReadPacket(fd, first, body) &&
      first == 0x20 && body.size() == 2 && body[1] == 0;
  if (ok && !filter.empty()) {
    ok = WriteAll(fd, SubscribePacket(filter)) && ReadPacket(fd, first, body) &&
         first == 0x90 && body.size() == 3 &&
         static_cast<uint8_t>(body[2]) != 0x80;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  // Reads and writes block from now on; a stalled broker must stall the
  // load as it would stall a camera's client.
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

// --- Protocol Buffers wire format, just enough to find the reference id ---

bool ReadVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    uint8_t b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The first length-delimited field number field of msg.
bool FindField(std::string_view msg, uint64_t field, std::string_view& out) {
  while (!msg.empty()) {
    uint64_t key, n;
    if (!ReadVarint(msg, key)) return false;
    switch (key & 7) {
      case 0:
        if (!ReadVarint(msg, n)) return false;
        break;
      case 1:
        if (msg.size() < 8) return false;
        msg.remove_prefix(8);
        break;
      case 5:
        if (msg.size() < 4) return false;
        msg.remove_prefix(4);
        break;
      case 2:
        if (!ReadVarint(msg, n) || n > msg.size()) return false;
        if ((key >> 3) == field) {
          out = msg.substr(0, n);
          return true;
        }
        msg.remove_prefix(n);
        break;
      default:
        return false;
    }
  }
  return false;
}

// The reference id of a record (RecordMessage.frame.id.id), or of a frame
// when the candidate republishes frames unchanged.
bool RecordId(std::string_view payload, bool isFrame, std::string_view& id) {
  std::string_view frame = payload, ref;
  if (!isFrame && !FindField(payload, 1, frame)) return false;
  return FindField(frame, 1, ref) && FindField(ref, 2, id);
}

// --- the load --------------------------------------------------------------

std::string FrameBytes(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x % 0xFF);
  }
  if (size >= 4) {  // a JPEG's start and end markers
    out[0] = '\xFF', out[1] = '\xD8';
    out[size - 2] = '\xFF', out[size - 1] = '\xD9';
  }
  return out;
}

// The FrameMessage fields before the frame bytes: the reference (name and a
// fixed-size id) and the frame bytes' key and length.
std::string FramePrefix(const std::string& id, size_t frameSize) {
  std::string ref;
  ref += '\x0A';
  AppendLength(ref, 5);
  ref += "bench";
  ref += '\x12';
  AppendLength(ref, id.size());
  ref += id;
  std::string out(1, '\x0A');
  AppendLength(out, ref.size());
  out += ref;
  out += '\x12';
  AppendLength(out, frameSize);
  return out;
}

std::string FrameId(uint32_t seq, int64_t sendNs) {
  char buf[kIdSize + 1];
  std::snprintf(buf, sizeof buf, "%08x:%016llx", seq,
                static_cast<unsigned long long>(sendNs));
  return buf;
}

class Load {
 public:
  explicit Load(const Settings& s)
      : s(s), frameBytes(FrameBytes(static_cast<size_t>(s.frameSize))) {
    size_t max = s.mode == "rate" ? static_cast<size_t>(s.rate * s.seconds) + 1
                                  : static_cast<size_t>(s.count);
    sendNs.assign(max, 0);
    recvNs.assign(max, 0);
  }

  void Run();

 private:
  void Receive();
  void OnRecord(std::string_view payload);
  bool Publish(const std::string& topic, std::string_view head,
               std::string_view tail);
  bool SendFrame(uint32_t seq, bool warm);
  void EnsurePublisher(Clock::time_point deadline);
  void WarmUp();
  void Drain();
  void PrintSummary(int64_t firstSend, int64_t lastSend);

  const Settings& s;
  const std::string frameBytes;
  std::vector<int64_t> sendNs;  // publisher thread only until joined
  std::vector<int64_t> recvNs;  // receiver thread only until joined

  int pubFd = -1;
  uint64_t pubFailures = 0;
  uint64_t pubReconnects = 0;

  std::mutex muRx;
  std::condition_variable rxProgress;
  int rxFd = -1;              // guarded by muRx
  bool rxStop = false;        // guarded by muRx
  uint64_t measured = 0;      // guarded by muRx: distinct measured records
  bool warmSeen = false;      // guarded by muRx
  int64_t lastRecordNs = 0;   // guarded by muRx
  uint64_t rxReconnects = 0;  // guarded by muRx
  // Receiver thread only.
  uint64_t duplicates = 0;
  uint64_t strays = 0;  // records with no id of this run
};

void Load::OnRecord(std::string_view payload) {
  int64_t now = NowNs();
  std::string_view id;
  if (!RecordId(payload, s.recordsAreFrames != 0, id) || id.size() != kIdSize) {
    ++strays;
    return;
  }
  std::lock_guard<std::mutex> lock(muRx);
  lastRecordNs = now;
  if (id.substr(0, 8) == kWarmPrefix) {
    warmSeen = true;
    return;
  }
  unsigned long seq =
      std::strtoul(std::string(id.substr(0, 8)).c_str(), nullptr, 16);
  if (seq >= recvNs.size()) {
    ++strays;
    return;
  }
  if (recvNs[seq]) {
    ++duplicates;
    return;
  }
  recvNs[seq] = now;
  ++measured;
  rxProgress.notify_all();
}

void Load::Receive() {
  std::string clientId = "bench-rx-" + std::to_string(::getpid());
  std::vector<char> buf(4 << 20);
  for (bool first = true;; first = false) {
    int fd = -1;
    while (fd < 0) {
      {
        std::lock_guard<std::mutex> lock(muRx);
        if (rxStop) return;
      }
      fd = Dial(s, clientId, s.recordsTopic);
      if (fd < 0) std::this_thread::sleep_for(kReconnectPause);
    }
    {
      std::lock_guard<std::mutex> lock(muRx);
      if (!first) ++rxReconnects;
      rxFd = fd;
      if (rxStop) ::shutdown(fd, SHUT_RDWR);
      rxProgress.notify_all();  // the subscription is in place
    }
    size_t start = 0, end = 0;
    for (;;) {
      // Parse every complete packet in [start, end).
      while (end - start >= 2) {
        size_t len = 0, i = start + 1;
        int shift = 0;
        bool have = false;
        while (i < end && shift < 28) {
          uint8_t b = static_cast<uint8_t>(buf[i++]);
          len |= static_cast<size_t>(b & 0x7F) << shift;
          shift += 7;
          if (!(b & 0x80)) {
            have = true;
            break;
          }
        }
        if (!have) break;
        size_t total = (i - start) + len;
        if (end - start < total) {
          if (total > buf.size()) {
            std::vector<char> bigger(total * 2);
            std::memcpy(bigger.data(), buf.data() + start, end - start);
            end -= start;
            start = 0;
            buf.swap(bigger);
          }
          break;
        }
        uint8_t type = static_cast<uint8_t>(buf[start]);
        if ((type >> 4) == 3 && len >= 2) {
          std::string_view body(buf.data() + i, len);
          size_t topicLen = (static_cast<uint8_t>(body[0]) << 8) |
                            static_cast<uint8_t>(body[1]);
          size_t skip = 2 + topicLen + (((type >> 1) & 3) ? 2 : 0);
          if (skip <= body.size()) OnRecord(body.substr(skip));
        }
        start += total;
      }
      if (start == end) start = end = 0;
      if (buf.size() - end < (64 << 10)) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      ssize_t r = ::read(fd, buf.data() + end, buf.size() - end);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      end += static_cast<size_t>(r);
    }
    std::lock_guard<std::mutex> lock(muRx);
    ::close(fd);
    rxFd = -1;
    if (rxStop) return;
  }
}

bool Load::Publish(const std::string& topic, std::string_view head,
                   std::string_view tail) {
  if (pubFd < 0) return false;
  std::string header = PublishHeader(topic, head.size() + tail.size());
  iovec v[3] = {{header.data(), header.size()},
                {const_cast<char*>(head.data()), head.size()},
                {const_cast<char*>(tail.data()), tail.size()}};
  if (WriteAll(pubFd, v, 3)) return true;
  ::close(pubFd);
  pubFd = -1;
  return false;
}

bool Load::SendFrame(uint32_t seq, bool warm) {
  int64_t now = NowNs();
  std::string id = FrameId(seq, now);
  if (warm) id.replace(0, 8, kWarmPrefix);
  std::string prefix = FramePrefix(id, frameBytes.size());
  if (!warm) sendNs[seq] = now;
  if (Publish(s.frameTopic, prefix, frameBytes)) return true;
  ++pubFailures;
  return false;
}

// Dials the publisher's link again if it is down, until deadline.
void Load::EnsurePublisher(Clock::time_point deadline) {
  std::string clientId = "bench-tx-" + std::to_string(::getpid());
  while (pubFd < 0) {
    pubFd = Dial(s, clientId, "");
    if (pubFd >= 0) {
      ++pubReconnects;
      return;
    }
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kReconnectPause);
  }
}

void Load::WarmUp() {
  static const char kSwitchOn[] = {'\x08', '\x01'};
  static const char kSteering[] = {'\x0D', '\x00', '\x00', '\x80', '\x3E',
                                   '\x15', '\x66', '\x66', '\x66', '\x3F'};
  auto deadline = Clock::now() + milliseconds(s.warmupMs);
  for (;;) {
    EnsurePublisher(deadline);
    // Switch and steering go again each round: the candidate may subscribe
    // its topics one by one, and a message sent before is not seen.
    Publish(s.switchTopic, std::string_view(kSwitchOn, 2), {});
    Publish(s.steeringTopic, std::string_view(kSteering, sizeof kSteering), {});
    SendFrame(0, true);
    std::unique_lock<std::mutex> lock(muRx);
    if (rxProgress.wait_for(lock, kWarmupPause, [&] { return warmSeen; })) {
      break;
    }
    if (Clock::now() >= deadline) {
      Die("the candidate produced no record within -warmup-ms");
    }
  }
  if (!s.recording) {
    Publish(s.switchTopic, std::string_view("\x08\x00", 2), {});
  }
  pubReconnects = 0;
}

void Load::Drain() {
  auto deadline = Clock::now() + milliseconds(s.maxDrainMs);
  auto quiet = milliseconds(s.quietMs);
  std::unique_lock<std::mutex> lock(muRx);
  int64_t since = std::max(lastRecordNs, NowNs());
  uint64_t want = 0;
  for (int64_t t : sendNs) want += t != 0;
  for (;;) {
    if (measured >= want) return;
    auto wake = Clock::time_point(std::chrono::nanoseconds(since)) + quiet;
    if (wake > deadline) wake = deadline;
    rxProgress.wait_until(lock, wake);
    if (Clock::now() >= deadline) return;
    if (lastRecordNs > since) {
      since = lastRecordNs;
    } else if (Clock::now() >= wake) {
      return;
    }
  }
}

void Load::Run() {
  std::thread rx([this] { Receive(); });
  {
    std::unique_lock<std::mutex> lock(muRx);
    if (!rxProgress.wait_for(lock, kConnectTimeout * 4,
                             [&] { return rxFd >= 0; })) {
      Die("cannot subscribe the records topic");
    }
  }
  EnsurePublisher(Clock::now() + kConnectTimeout);
  if (pubFd < 0) Die("cannot connect the publisher");
  WarmUp();
  {
    // Records of warm-up frames still in flight must not count.
    std::unique_lock<std::mutex> lock(muRx);
    rxProgress.wait_for(lock, milliseconds(200));
  }
  if (s.handshake) {
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line)) Die("no go from the driver");
  }

  int64_t firstSend = NowNs(), lastSend = firstSend;
  uint32_t sent = 0;
  if (s.mode == "rate") {
    auto period = std::chrono::nanoseconds(1000000000 / s.rate);
    size_t n = sendNs.size() - 1;
    auto next = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_until(next);
      // A camera does not queue the frames it could not send: after a
      // stall the schedule starts again from now.
      auto now = Clock::now();
      if (now > next + period) next = now;
      next += period;
      EnsurePublisher(now);
      SendFrame(sent++, false);
    }
  } else {
    uint64_t writtenOff = 0;
    while (sent < static_cast<uint64_t>(s.count)) {
      if (s.mode == "closed") {
        std::unique_lock<std::mutex> lock(muRx);
        // Signed: a record of a frame written off may still come in late.
        auto open = [&] {
          return static_cast<int64_t>(sent) - static_cast<int64_t>(measured) -
                     static_cast<int64_t>(writtenOff) <
                 s.window;
        };
        if (!rxProgress.wait_for(lock, kClosedLoopStall, open)) {
          writtenOff = sent - measured;  // lost in flight
        }
      }
      EnsurePublisher(Clock::now() + kConnectTimeout);
      SendFrame(sent++, false);
    }
  }
  lastSend = NowNs();
  Drain();
  {
    std::lock_guard<std::mutex> lock(muRx);
    rxStop = true;
    if (rxFd >= 0) ::shutdown(rxFd, SHUT_RDWR);
  }
  rx.join();
  if (pubFd >= 0) {
    WriteAll(pubFd, std::string("\xE0\x00", 2));  // DISCONNECT
    ::close(pubFd);
  }
  PrintSummary(firstSend, lastSend);
}

void Load::PrintSummary(int64_t firstSend, int64_t lastSend) {
  std::vector<int64_t> lat;
  uint64_t sent = 0;
  int64_t lastRecv = firstSend;
  for (size_t i = 0; i < sendNs.size(); ++i) {
    if (!sendNs[i]) continue;
    ++sent;
    if (recvNs[i]) {
      lat.push_back(recvNs[i] - sendNs[i]);
      lastRecv = std::max(lastRecv, recvNs[i]);
    }
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    if (lat.empty()) return 0.0;
    size_t i =
        static_cast<size_t>(p * static_cast<double>(lat.size() - 1) + 0.5);
    return static_cast<double>(lat[i]) / 1e6;
  };
  double window = static_cast<double>(lastRecv - firstSend) / 1e9;
  double sendWindow = static_cast<double>(lastSend - firstSend) / 1e9;
  std::printf(
      "{\"sent\": %llu, \"received\": %zu, \"duplicates\": %llu, "
      "\"strays\": %llu, \"publish_failures\": %llu, "
      "\"publisher_reconnects\": %llu, \"receiver_reconnects\": %llu, "
      "\"send_seconds\": %.6f, \"receive_seconds\": %.6f, "
      "\"records_per_s\": %.3f, \"p50_ms\": %.4f, \"p99_ms\": %.4f, "
      "\"max_ms\": %.4f, \"first_send_ns\": %lld, \"last_send_ns\": %lld}\n",
      static_cast<unsigned long long>(sent), lat.size(),
      static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(strays),
      static_cast<unsigned long long>(pubFailures),
      static_cast<unsigned long long>(pubReconnects),
      static_cast<unsigned long long>(rxReconnects), sendWindow, window,
      window > 0 ? static_cast<double>(lat.size()) / window : 0.0, pct(0.50),
      pct(0.99), lat.empty() ? 0.0 : static_cast<double>(lat.back()) / 1e6,
      static_cast<long long>(firstSend), static_cast<long long>(lastSend));
  std::fflush(stdout);
  if (s.dump.empty()) return;
  FILE* f = std::fopen(s.dump.c_str(), "w");
  if (!f) Die("cannot write -dump file");
  for (size_t i = 0; i < sendNs.size(); ++i) {
    if (sendNs[i]) {
      std::fprintf(f, "%zu %lld %lld\n", i, static_cast<long long>(sendNs[i]),
                   static_cast<long long>(recvNs[i]));
    }
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Settings s;
  ParseArgs(argc, argv, s);
  Load load(s);
  load.Run();
  return 0;
}
