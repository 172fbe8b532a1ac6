// KeepAlive: when a link must send a PINGREQ and when it counts as lost,
// from the times of its last traffic. Pure: the caller passes the time.
#pragma once

#include <chrono>

namespace drivlet::mqtt {

// Not thread-safe; a link owns one.
class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;
  KeepAlive(std::chrono::seconds interval, std::chrono::milliseconds timeout)
      : interval(interval), timeout(timeout) {}

  // A new connection: both times are now and no ping is outstanding.
  void Start(Clock::time_point now);
  void Sent(Clock::time_point now) { lastSent = now; }
  void Received(Clock::time_point now) { lastReceived = now; }
  void Pong() { pingOutstanding = false; }
  // The reader stops reading (flow control): an answer cannot arrive, as
  // it sits behind the unread bytes. Pings still fall due, one per
  // interval since the last packet sent, and the link is never judged
  // lost while held.
  void Hold() { held = true; }
  // The reader reads again: a ping still outstanding gets its whole
  // time-out from now.
  void Release(Clock::time_point now);

  enum class Action { kNone, kPing, kLost };
  // A periodic check. kPing (the caller sends a PINGREQ) when interval has
  // passed since the last packet either way and no ping is outstanding;
  // kLost when a ping has been outstanding for timeout. While held, kPing
  // once interval has passed since the last packet sent and since the
  // last ping, never kLost.
  Action Check(Clock::time_point now);

 private:
  std::chrono::seconds interval;
  std::chrono::milliseconds timeout;
  Clock::time_point lastSent;
  Clock::time_point lastReceived;
  Clock::time_point pingSent;
  bool pingOutstanding = false;
  bool held = false;
};

}  // namespace drivlet::mqtt
