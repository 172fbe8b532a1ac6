// Tests of the record-set identifiers: the local start stamp for a fixed
// clock and zone, the counter's form, and Next from several threads.
#include "part/id_generator.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::part {
namespace {

// Sets TZ for one test and restores the previous zone afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ")) saved = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved;
};

Clock FixedClock(time_t seconds) {
  return [seconds] { return std::chrono::system_clock::from_time_t(seconds); };
}

TEST(DateBasedGeneratorTest, StampIsLocalCreationTimeToTheMinute) {
  const struct {
    const char* zone;
    time_t at;
    const char* wantFirst;
  } cases[] = {
      // 2022-01-05 09:07:59 UTC: seconds are dropped, not rounded.
      {"UTC0", 1641373679, "202201050907-1"},
      // 2022-01-05 03:37 UTC is 09:07 at +05:30.
      {"<+0530>-5:30", 1641353820, "202201050907-1"},
      // 2021-12-31 23:59:30 UTC is already the new year at +01.
      {"<+01>-1", 1640995170, "202201010059-1"},
      // 2022-01-01 02:00 UTC is still the old year at -03.
      {"<-03>3", 1641002400, "202112312300-1"},
      // 2022-07-01 12:00 UTC in summer time, +02.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1656676800, "202207011400-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedZone zone(c.zone);
    EXPECT_EQ(NewDateBasedGenerator(FixedClock(c.at))->Next(), c.wantFirst);
  }
}

TEST(DateBasedGeneratorTest, CounterStartsAtOneWithoutPadding) {
  ScopedZone zone("UTC0");
  auto gen = NewDateBasedGenerator(FixedClock(1641373679));
  std::vector<std::string> got;
  for (int i = 0; i < 11; ++i) got.push_back(gen->Next());
  const std::vector<std::string> want = {
      "202201050907-1", "202201050907-2",  "202201050907-3", "202201050907-4",
      "202201050907-5", "202201050907-6",  "202201050907-7", "202201050907-8",
      "202201050907-9", "202201050907-10", "202201050907-11"};
  EXPECT_EQ(got, want);
}

TEST(DateBasedGeneratorTest, GeneratorsOfTheSameMinuteGiveTheSameIds) {
  ScopedZone zone("UTC0");
  auto a = NewDateBasedGenerator(FixedClock(1641373620));
  auto b = NewDateBasedGenerator(FixedClock(1641373679));
  EXPECT_EQ(a->Next(), "202201050907-1");
  EXPECT_EQ(b->Next(), "202201050907-1");
  EXPECT_EQ(a->Next(), "202201050907-2");
}

TEST(DateBasedGeneratorTest, StampIsTwelveDigitsOfTheRealClock) {
  const std::string id = NewDateBasedGenerator()->Next();
  ASSERT_EQ(id.size(), 14u) << id;
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_TRUE(id[i] >= '0' && id[i] <= '9') << id;
  }
  EXPECT_EQ(id.substr(12), "-1");
}

TEST(DateBasedGeneratorTest, ConcurrentNextHandsOutEveryNumberOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  DateBasedGenerator gen("202201050907");
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(gen.Next());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  std::set<std::string> want;
  for (int n = 1; n <= kThreads * kPerThread; ++n) {
    want.insert("202201050907-" + std::to_string(n));
  }
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace drivlet::part
