// record_feed: the load of the dataset benchmark. Publishes records, as
// dv-record would, straight onto the records topic at a fixed rate over a
// plain blocking socket, so that the load shares no code with the writer
// under test. Every image is the same block of bytes with the record's
// number in its first 16 bytes ("%016u"), so a checker can tell each
// image's bytes from its number alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "events/codec.h"
#include "events/events.pb.h"

namespace {

// Encodes one record once, opens an MQTT session by hand over loopback, then sends that same
// packet again and again, overwriting only the image's number between sends. The header can be
// built before the loop because the payload's length never changes. A failed connect, read or
// write ends the process through Die, which must run before another call alters errno.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "record_feed: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 321 = 65 + 2
// * 128 becomes C1 02. The do-while makes zero still yield one byte.
void AppendLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
}

// The length prefix is two bytes, high byte first, so s must not exceed 65535 bytes.
void AppendString(std::string& out, const std::string& s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xFF));
  out.append(s);
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die("write");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The block every image is made of: bytes that do not compress, from a
// fixed seed.
std::string Block(size_t size) {
  std::string b(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : b) {
    // The state must start nonzero, as these shifts and xors would map zero to itself forever.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: record_feed PORT TOPIC RECORD_SET IMAGE_BYTES RATE "
                 "COUNT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string topic = argv[2];
  const std::string set = argv[3];
  const size_t size = std::strtoull(argv[4], nullptr, 10);
  const double rate = std::atof(argv[5]);
  const long count = std::atol(argv[6]);
  // The record number needs 16 bytes of image. A count of zero is accepted and just connects and
  // disconnects.
  if (size < 16 || rate <= 0 || count < 0) return 2;

  drivlet::events::RecordMessage r;
  r.set_recordset(set);
  auto* id = r.mutable_frame()->mutable_id();
  id->set_name("bench");
  id->set_id("frame");
  id->mutable_created_at()->set_seconds(1798675200);
  r.mutable_frame()->set_frame(Block(size));
  r.mutable_steering()->set_steering(0.25f);
  r.mutable_steering()->set_confidence(0.5f);
  r.mutable_steering()->mutable_frame_ref()->set_id("frame");
  auto [payload, err] = drivlet::events::Encode(r);
  if (err) return 1;
  // Protobuf stores a bytes field verbatim, so the image's opening bytes reveal its offset, and
  // the loop can patch the number in place without encoding again.
  const size_t at = payload.find(r.frame().frame().substr(0, 64));
  if (at == std::string::npos) return 1;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die("connect");
  }
  std::string body;
  AppendString(body, "MQTT");
  body += '\x04';
  body += '\x02';
  // Keep-alive zero turns the broker's idle timeout off, so a slow rate needs no pings. The
  // explicit length keeps the NUL bytes.
  body += std::string("\x00\x00", 2);
  AppendString(body, "record-feed-" + std::to_string(getpid()));
  std::string connect(1, '\x10');
  AppendLength(connect, body.size());
  connect += body;
  WriteAll(fd, connect.data(), connect.size());
  char connack[4];
  for (size_t got = 0; got < 4;) {
    const ssize_t n = ::read(fd, connack + got, 4 - got);
    if (n <= 0) Die("read CONNACK");
    got += static_cast<size_t>(n);
  }
  if (connack[0] != 0x20 || connack[3] != 0) {
    std::fprintf(stderr, "record_feed: connection refused\n");
    return 1;
  }

  // QoS 0: no packet identifier follows the topic and no acknowledgement has to be read.
  std::string header(1, '\x30');
  AppendLength(header, 2 + topic.size() + payload.size());
  AppendString(header, topic);
  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::duration<double>(1.0 / rate);
  for (long i = 1; i <= count; ++i) {
    // Deadlines count from start, so a late send doesn't shift later ones: at rate 50, record 3 is
    // due at 40 ms.
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    period * static_cast<double>(i - 1)));
    char number[24];
    // The modulo caps the number at 16 digits; the copy leaves out the terminating NUL.
    std::snprintf(number, sizeof number, "%016ld", i % 10000000000000000);
    std::memcpy(payload.data() + at, number, 16);
    iovec v[2] = {{header.data(), header.size()},
                  {payload.data(), payload.size()}};
    size_t left = header.size() + payload.size();
    int first = 0;
    while (left > 0) {
      ssize_t w = ::writev(fd, v + first, 2 - first);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) Die("writev");
      left -= static_cast<size_t>(w);
      // After a partial write, skips finished buffers and trims the next: with a 20-byte header
      // and w = 50, the payload resumes at byte 30.
      while (first < 2 && static_cast<size_t>(w) >= v[first].iov_len) {
        w -= static_cast<ssize_t>(v[first].iov_len);
        ++first;
      }
      if (first < 2) {
        v[first].iov_base = static_cast<char*>(v[first].iov_base) + w;
        v[first].iov_len -= static_cast<size_t>(w);
      }
    }
  }
  // Measures until the kernel took the last bytes, not until the broker handled them.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  WriteAll(fd, "\xe0\x00", 2);
  ::close(fd);
  std::printf("{\"sent\": %ld, \"seconds\": %.3f}\n", count, secs);
  return 0;
}
