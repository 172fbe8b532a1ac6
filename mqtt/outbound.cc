// The bounded queue between the client's callers and the link's writer.
#include "mqtt/outbound.h"

#include <algorithm>
#include <utility>

namespace drivlet::mqtt {

std::vector<boost::asio::const_buffer> OutPacket::Buffers() const {
  std::vector<boost::asio::const_buffer> out;
  out.reserve(1 + payload.size());
  out.emplace_back(head.data(), head.size());
  for (const base::Slice& s : payload) {
    if (!s.bytes.empty()) out.emplace_back(s.bytes.data(), s.bytes.size());
  }
  return out;
}

Outbound::Outbound(std::size_t maxPackets, std::size_t maxBytes)
    : maxPackets(std::max<std::size_t>(maxPackets, 1)), maxBytes(maxBytes) {}

bool Outbound::Room() const {
  // The packet's own size plays no part: a reader that found room can
  // always queue the one record its handler makes, so the bytes may pass
  // the bound by one packet.
  return packets.size() < maxPackets && bytes < maxBytes;
}

Outbound::Pushed Outbound::Push(OutPacket p, uint64_t target,
                                Clock::time_point deadline, bool final) {
  base::MutexLock lock(mu);
  Pushed out;
  while (true) {
    if (link == 0 || link != target || (!taking && !final)) {
      out.result = Result::kClosed;
      return out;
    }
    if (Room()) break;
    ++waiters;
    const bool woken = changed.WaitUntil(mu, deadline);
    --waiters;
    if (!woken && !Room()) {
      bool open = link == target && (taking || final);
      out.result = open ? Result::kTimedOut : Result::kClosed;
      return out;
    }
  }
  bytes += p.Size();
  packets.push_back(std::move(p));
  out.result = Result::kQueued;
  out.wake = writerIdle;
  writerIdle = false;
  return out;
}

uint64_t Outbound::Link() const {
  base::MutexLock lock(mu);
  return link;
}

void Outbound::StopTaking() {
  {
    base::MutexLock lock(mu);
    taking = false;
  }
  changed.NotifyAll();
}

void Outbound::Open(uint64_t newLink) {
  {
    base::MutexLock lock(mu);
    link = newLink;
    taking = true;
    writerIdle = false;
    packets.clear();
    bytes = 0;
  }
  changed.NotifyAll();
}

std::deque<OutPacket> Outbound::Close(uint64_t oldLink) {
  std::deque<OutPacket> rest;
  {
    base::MutexLock lock(mu);
    if (link != oldLink) return rest;
    link = 0;
    writerIdle = false;
    rest.swap(packets);
    bytes = 0;
  }
  changed.NotifyAll();
  return rest;
}

std::optional<OutPacket> Outbound::Pop(uint64_t from) {
  std::optional<OutPacket> p;
  {
    base::MutexLock lock(mu);
    if (link != from) return p;
    if (packets.empty()) {
      writerIdle = true;
      return p;
    }
    p = std::move(packets.front());
    packets.pop_front();
    bytes -= p->Size();
  }
  changed.NotifyAll();
  return p;
}

std::size_t Outbound::Waiters() const {
  base::MutexLock lock(mu);
  return waiters;
}

bool Outbound::HasRoom() const {
  base::MutexLock lock(mu);
  return Room();
}

}  // namespace drivlet::mqtt
