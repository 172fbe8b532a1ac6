// The incremental packet decoder and the byte buffers it reads bodies
// into.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "mqtt/packet.h"

namespace drivlet::mqtt {
namespace {

// Reads of small packets go through a chunk of this size.
constexpr std::size_t kChunkSize = 64 * 1024;
// Bodies up to this size are allocated whole when their header arrives;
// larger ones grow as their bytes come in.
constexpr std::size_t kFirstBodySize = 16 * 1024 * 1024;
// The longest fixed header: a type byte and four bytes of length.
constexpr std::size_t kMaxFixedHeader = 5;
// The largest body kept for reuse once handed out: frames of a few MiB
// come in streams, a larger packet is an exception (or an attack).
constexpr std::size_t kMaxSpare = 4 * 1024 * 1024;

}  // namespace

Bytes::Bytes(std::string_view from) {
  Resize(from.size());
  if (!from.empty()) std::memcpy(bytes.get(), from.data(), from.size());
}

Bytes::Bytes(Bytes&& other) noexcept
    : bytes(std::move(other.bytes)),
      used(std::exchange(other.used, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  bytes = std::move(other.bytes);
  used = std::exchange(other.used, 0);
  capacity = std::exchange(other.capacity, 0);
  return *this;
}

void Bytes::Resize(std::size_t n) {
  if (n > capacity) {
    // new char[] leaves the bytes unset: that is the point of this type.
    std::unique_ptr<char[]> grown(new char[n]);
    if (used > 0) std::memcpy(grown.get(), bytes.get(), used);
    bytes = std::move(grown);
    capacity = n;
  }
  used = n;
}

PacketDecoder::PacketDecoder(std::size_t maxPacketSize)
    : maxPacketSize(maxPacketSize), chunk(kChunkSize) {}

std::shared_ptr<Bytes> PacketDecoder::FreshBody() {
  if (spare && spare.use_count() == 1) {
    // The last holder's reads of the old bytes come before these writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    spare->Resize(0);
  } else {
    spare = std::make_shared<Bytes>();
  }
  return spare;
}

std::pair<char*, std::size_t> PacketDecoder::ReadSpace() {
  if (inBody) {
    if (have == body->size()) {
      body->Resize(std::min(header.remainingLength, body->size() * 2));
    }
    return {body->data() + have, body->size() - have};
  }
  if (begin > 0) {
    std::memmove(chunk.data(), chunk.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  // After a packet too large for the chunk the next one is likely as large:
  // read no further than its header, so that its body goes straight into
  // place instead of partly through the chunk.
  if (headerFirst && end < kMaxFixedHeader) {
    return {chunk.data() + end, kMaxFixedHeader - end};
  }
  if (end == chunk.size()) chunk.resize(chunk.size() * 2);
  return {chunk.data() + end, chunk.size() - end};
}

void PacketDecoder::Commit(std::size_t n) {
  if (!inBody) {
    end += n;
    return;
  }
  have += n;
  if (have == header.remainingLength) {
    // Set aside, so that the bytes after the body can be read into chunk.
    if (body->Capacity() > kMaxSpare) spare.reset();
    ready = Packet{header.type, header.flags, Body(std::move(body))};
    headerFirst = header.remainingLength >= kChunkSize;
    body.reset();
    have = 0;
    inBody = false;
  }
}

void PacketDecoder::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto [space, size] = ReadSpace();
    std::size_t n = std::min(size, bytes.size());
    std::memcpy(space, bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

PacketDecoder::Status PacketDecoder::Next(Packet& out) {
  if (err) return Status::kFailed;
  if (ready) {
    out = std::move(*ready);
    ready.reset();
    return Status::kPacket;
  }
  if (inBody) return Status::kNeedMore;
  auto parse = ParseFixedHeader(
      std::string_view(chunk.data() + begin, end - begin), maxPacketSize);
  if (parse.err) {
    err = parse.err;
    return Status::kFailed;
  }
  if (!parse.complete) return Status::kNeedMore;
  header = parse.header;
  begin += header.size;
  std::size_t n = std::min(end - begin, header.remainingLength);
  if (n < header.remainingLength) {
    // A header alone must not make us allocate a huge body up front.
    body = FreshBody();
    body->Resize(std::min(header.remainingLength, std::max(n, kFirstBodySize)));
    if (n > 0) std::memcpy(body->data(), chunk.data() + begin, n);
    begin = end = 0;
    have = n;
    inBody = true;
    return Status::kNeedMore;
  }
  std::shared_ptr<Bytes> small = FreshBody();
  small->Resize(n);
  if (n > 0) std::memcpy(small->data(), chunk.data() + begin, n);
  if (small->Capacity() > kMaxSpare) spare.reset();
  out = Packet{header.type, header.flags, Body(std::move(small))};
  begin += n;
  headerFirst = false;
  return Status::kPacket;
}

}  // namespace drivlet::mqtt
