// The outbound queue: the packets other threads hand to the link's writer,
// bounded in packets and in bytes, with its lock and the writer's wake-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/mutex.h"
#include "base/slice.h"
#include "mqtt/token.h"

namespace drivlet::mqtt {

// A packet for the writer. A PUBLISH's payload stays in its owners'
// buffers and goes out in the same gather write as its header.
struct OutPacket {
  OutPacket() = default;
  explicit OutPacket(std::string head, base::Slices payload = {},
                     std::optional<Token> written = {}, bool disconnect = false)
      : head(std::move(head)),
        payload(std::move(payload)),
        written(std::move(written)),
        disconnect(disconnect) {}

  std::string head;
  base::Slices payload;
  std::optional<Token> written;  // completed once the packet is written
  bool disconnect = false;       // the writer closes the link after it
  // Run on the network thread when the writer takes the packet, or when
  // the link ends before it could.
  std::function<void()> taken;

  std::size_t Size() const { return head.size() + base::TotalSize(payload); }
  // The packet's bytes, head first, for one gather write.
  std::vector<boost::asio::const_buffer> Buffers() const;
};

// Thread-safe. Requests go to one link at a time; the network thread opens
// the queue for a new link and closes it when the link ends.
class Outbound {
 public:
  using Clock = std::chrono::steady_clock;
  // A packet is taken while fewer than maxPackets packets and fewer than
  // maxBytes bytes are queued: an empty queue always takes one, so that a
  // large one still goes, and the bytes pass the bound by one packet at
  // most.
  Outbound(std::size_t maxPackets, std::size_t maxBytes);

  enum class Result { kQueued, kTimedOut, kClosed };
  struct Pushed {
    Result result = Result::kClosed;
    // The writer was idle: the caller must wake it (the wake-up is taken).
    bool wake = false;
  };
  // Queues p for link (0 never matches), waiting until deadline for room.
  // kClosed when link is not, or no longer, the open one, or the queue
  // stopped taking requests meanwhile; final requests (a DISCONNECT) are
  // taken after that too.
  Pushed Push(OutPacket p, uint64_t link, Clock::time_point deadline,
              bool final = false) EXCLUDES(mu);
  // The open link, or 0.
  uint64_t Link() const EXCLUDES(mu);
  // Only final requests are taken from now on (a disconnect has begun).
  void StopTaking() EXCLUDES(mu);

  // Network thread. Open makes link the one requests go to; its writer
  // counts as busy until its first Pop.
  void Open(uint64_t link) EXCLUDES(mu);
  // Ends link's turn and returns what was still queued for it.
  std::deque<OutPacket> Close(uint64_t link) EXCLUDES(mu);
  // The next packet for link; when there is none the writer is marked
  // idle, and the next Push wakes it.
  std::optional<OutPacket> Pop(uint64_t link) EXCLUDES(mu);
  // Whether another packet fits without waiting: the reader pauses while
  // it does not.
  bool HasRoom() const EXCLUDES(mu);
  // How many Push calls wait for room now (tests wait for a waiter).
  std::size_t Waiters() const EXCLUDES(mu);

 private:
  // The test of HasRoom, under the lock.
  bool Room() const REQUIRES(mu);

  const std::size_t maxPackets;
  const std::size_t maxBytes;

  mutable base::Mutex mu;
  base::CondVar changed;  // room, or the open link changed
  uint64_t link GUARDED_BY(mu) = 0;
  bool taking GUARDED_BY(mu) = true;
  bool writerIdle GUARDED_BY(mu) = false;
  std::deque<OutPacket> packets GUARDED_BY(mu);
  std::size_t bytes GUARDED_BY(mu) = 0;
  std::size_t waiters GUARDED_BY(mu) = 0;
};

}  // namespace drivlet::mqtt
