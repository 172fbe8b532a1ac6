// Tests of the plain log: the line format in several zones, one sink call
// per line, and the exit statuses of fatal and exit.
#include "log/plain.h"

#include <stdlib.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/zone_for_test.h"

namespace drivlet::log {
namespace {

constexpr long long kLastSecond = 1798761599;    // 2026-12-31 23:59:59 UTC
constexpr long long kEarlyJanuary = 1798859045;  // 2027-01-02 03:04:05 UTC

TEST(PlainLogTest, FormatLine) {
  const struct {
    const char* zone;
    long long at;
    const char* msg;
    const char* want;
  } cases[] = {
      {"UTC0", kNewYearsEve, "Register callback on topic a/b",
       "2026/12/31 06:16:38 Register callback on topic a/b\n"},
      {"UTC0", kEarlyJanuary, "x", "2027/01/02 03:04:05 x\n"},
      // A message that ends with a newline gets no second one.
      {"UTC0", kNewYearsEve, "done\n", "2026/12/31 06:16:38 done\n"},
      {"UTC0", kNewYearsEve, "two\n\n", "2026/12/31 06:16:38 two\n\n"},
      {"UTC0", kNewYearsEve, "a\nb", "2026/12/31 06:16:38 a\nb\n"},
      {"UTC0", kNewYearsEve, "", "2026/12/31 06:16:38 \n"},
      // Local time: the date moves with the zone.
      {"IST-5:30", kLastSecond, "east", "2027/01/01 05:29:59 east\n"},
      {"NST3:30", kLastSecond, "west", "2026/12/31 20:29:59 west\n"},
      {"NST3:30", kEarlyJanuary, "west", "2027/01/01 23:34:05 west\n"},
      // Format characters in the message are written as they are.
      {"UTC0", kNewYearsEve, "100% %v %d", "2026/12/31 06:16:38 100% %v %d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.msg);
    ScopedZone zone(c.zone);
    EXPECT_EQ(PlainLog::FormatLine(At(c.at), c.msg), c.want);
  }
}

TEST(PlainLogTest, PrintfFormatsAndWritesEachLineOnce) {
  ScopedZone zone("UTC0");
  std::vector<std::string> writes;
  PlainLog log([&](std::string_view s) { writes.emplace_back(s); },
               [] { return At(kNewYearsEve); });
  log.Printf("Stop %s service", "record");
  log.Printf("unable to unsubscribe service: %v", "boom\n");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "2026/12/31 06:16:38 Stop record service\n");
  EXPECT_EQ(writes[1],
            "2026/12/31 06:16:38 unable to unsubscribe service: boom\n");
}

// Runs in the death-test child: a cleanup that must not run on the way out.
void CleanupAtExit() { std::fputs("cleanup ran\n", stderr); }

struct Guard {
  ~Guard() { std::fputs("guard ran\n", stderr); }
};

TEST(PlainLogDeathTest, FatalEndsWithStatusOneWithoutCleanups) {
  EXPECT_EXIT(
      {
        atexit(CleanupAtExit);
        Guard guard;
        Plain().Fatalf("unable to connect: %v", "refused");
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} unable to "
      "connect: refused\n$");
}

TEST(PlainLogDeathTest, ExitEndsWithStatusTwo) {
  EXPECT_EXIT(
      {
        atexit(CleanupAtExit);
        Plain().Exitf("invalid value %q for flag -%s", "x", "n");
      },
      testing::ExitedWithCode(2),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} invalid value "
      "\"x\" for flag -n\n$");
}

// Lines from many threads reach the sink whole and one at a time; the sink
// itself is not thread-safe, so the log's lock is what keeps it sound.
TEST(PlainLogConcurrencyTest, LinesStayWhole) {
  ScopedZone zone("UTC0");
  std::string out;
  PlainLog log([&](std::string_view s) { out.append(s); },
               [] { return At(kNewYearsEve); });
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string body(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Printf("%d %s", t, body);
    });
  }
  for (auto& th : threads) th.join();
  size_t lines = 0;
  for (size_t start = 0; start < out.size(); ++lines) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    ASSERT_EQ(line.size(), 20 + 2 + body.size()) << line;
    EXPECT_EQ(line.substr(22), body);
    start = end + 1;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace drivlet::log
