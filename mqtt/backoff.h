// Backoff: the waits of the reconnection loop, as a pure function of what
// happened to the connections and attempts before.
#pragma once

#include <chrono>

namespace drivlet::mqtt {

// Not thread-safe; the client's network thread owns it.
class Backoff {
 public:
  // Waits start at first and double up to cap. A connection lost sooner
  // than stable after it was made counts as a failed attempt, so that a
  // broker that accepts and then drops every connection is not hammered.
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
          std::chrono::milliseconds stable);

  // The wait before the first attempt after losing a connection that
  // lived for lived: none after a stable connection, which also starts
  // the waits from first again.
  std::chrono::milliseconds AfterLoss(std::chrono::nanoseconds lived);
  // The wait after a failed attempt.
  std::chrono::milliseconds AfterFailure();

 private:
  std::chrono::milliseconds first;
  std::chrono::milliseconds cap;
  std::chrono::milliseconds stable;
  std::chrono::milliseconds next;  // the wait after the next failure
};

}  // namespace drivlet::mqtt
