// Test helpers for the logs' time fields: fixed instants, and the local time
// zone set for one test and restored afterwards.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace drivlet::log {

// The instant unixSeconds after the epoch.
inline std::chrono::system_clock::time_point At(long long unixSeconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(unixSeconds));
}

// 2026-12-31 06:16:38 UTC.
inline constexpr long long kNewYearsEve = 1798697798;

// Sets TZ while it lives and restores the previous value.
class ScopedZone {
 public:
  // zone is a TZ value, e.g. "UTC0" or "IST-5:30" (five and a half hours
  // east of UTC); POSIX forms need no zone database.
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ")) previous = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (previous) {
      setenv("TZ", previous->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> previous;
};

}  // namespace drivlet::log
