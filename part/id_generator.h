// Record-set identifiers: the IdGenerator role and the date-based generator
// that names record sets "<start stamp>-<counter>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace drivlet::part {

// Hands out a new record-set identifier on each call to Next.
class IdGenerator {
 public:
  virtual ~IdGenerator() = default;
  virtual std::string Next() = 0;
};

// Identifiers "<stamp>-<n>": stamp is the local time of creation as
// YYYYMMDDhhmm, n counts from 1 with no padding. Safe from any thread.
class DateBasedGenerator : public IdGenerator {
 public:
  explicit DateBasedGenerator(std::string start);
  DateBasedGenerator(const DateBasedGenerator&) = delete;
  DateBasedGenerator& operator=(const DateBasedGenerator&) = delete;

  std::string Next() override EXCLUDES(muCpt);

 private:
  base::Mutex muCpt;
  int64_t cpt GUARDED_BY(muCpt) = 0;
  const std::string idTemplate = "%s-%d";
  const std::string start;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A generator stamped with the current local time (the process's time zone,
// read once here).
std::unique_ptr<DateBasedGenerator> NewDateBasedGenerator();
// The same with the time taken from clock, for tests.
std::unique_ptr<DateBasedGenerator> NewDateBasedGenerator(const Clock& clock);

}  // namespace drivlet::part
