// DateBasedGenerator.
#include "part/id_generator.h"

#include <time.h>

#include <cstdio>
#include <utility>

#include "base/format.h"

namespace drivlet::part {

namespace {

// The twelve-digit local stamp YYYYMMDDhhmm of t.
std::string StartStamp(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  tzset();  // localtime_r need not read TZ itself
  localtime_r(&seconds, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return stamp;
}

}  // namespace

DateBasedGenerator::DateBasedGenerator(std::string start)
    : start(std::move(start)) {}

std::string DateBasedGenerator::Next() {
  base::MutexLock lock(muCpt);
  ++cpt;  // before formatting, so the first identifier ends in -1
  return base::Sprintf(idTemplate, start, cpt);
}

std::unique_ptr<DateBasedGenerator> NewDateBasedGenerator() {
  return NewDateBasedGenerator(&std::chrono::system_clock::now);
}

std::unique_ptr<DateBasedGenerator> NewDateBasedGenerator(const Clock& clock) {
  return std::make_unique<DateBasedGenerator>(StartStamp(clock()));
}

}  // namespace drivlet::part
