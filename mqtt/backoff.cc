// The reconnection loop's waits.
#include "mqtt/backoff.h"

#include <algorithm>

namespace drivlet::mqtt {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                 std::chrono::milliseconds stable)
    : first(first), cap(cap), stable(stable), next(std::min(first, cap)) {}

std::chrono::milliseconds Backoff::AfterLoss(std::chrono::nanoseconds lived) {
  if (lived < stable) return AfterFailure();
  next = std::min(first, cap);
  return std::chrono::milliseconds(0);
}

std::chrono::milliseconds Backoff::AfterFailure() {
  std::chrono::milliseconds wait = next;
  next = std::min(next * 2, cap);
  return wait;
}

}  // namespace drivlet::mqtt
