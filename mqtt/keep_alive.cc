// Keep-alive decisions of a link.
#include "mqtt/keep_alive.h"

namespace drivlet::mqtt {

void KeepAlive::Start(Clock::time_point now) {
  lastSent = now;
  lastReceived = now;
  pingOutstanding = false;
}

void KeepAlive::Release(Clock::time_point now) {
  held = false;
  if (pingOutstanding) pingSent = now;
}

KeepAlive::Action KeepAlive::Check(Clock::time_point now) {
  if (held) {
    // The broker hears from us at least once per interval, so it keeps
    // the connection (and what it holds back for us); a ping not yet
    // written is not queued twice in one interval.
    if (now - lastSent < interval) return Action::kNone;
    if (pingOutstanding && now - pingSent < interval) return Action::kNone;
    pingOutstanding = true;
    pingSent = now;
    return Action::kPing;
  }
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
