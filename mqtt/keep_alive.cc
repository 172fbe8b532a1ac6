// Keep-alive decisions of a link.
#include "mqtt/keep_alive.h"

namespace drivlet::mqtt {

void KeepAlive::Start(Clock::time_point now) {
  lastSent = now;
  lastReceived = now;
  pingOutstanding = false;
}

KeepAlive::Action KeepAlive::Check(Clock::time_point now) {
  if (pingOutstanding) {
    return now - pingSent >= timeout ? Action::kLost : Action::kNone;
  }
  // A link whose broker has gone silent while the client keeps sending is
  // half-open: a ping finds that out, not only on a link idle both ways.
  if (now - lastSent >= interval || now - lastReceived >= interval) {
    pingOutstanding = true;
    pingSent = now;
    return Action::kPing;
  }
  return Action::kNone;
}

}  // namespace drivlet::mqtt
