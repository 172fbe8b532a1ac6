// A test helper that sets the local time zone for one test and restores the
// previous one afterwards.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace drivlet::log {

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
