/*
 * Checks the texts built from a Stats snapshot, and the way Console mixes log lines with a status
 * line. The text tests compare whole strings, so a change of wording or order in status.cc shows
 * up here. The console tests collect the output in a string through a callback and need no real
 * terminal.
 */
#include "dataset/status.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "dataset/console.h"

namespace drivlet::dataset {
namespace {

TEST(StatusTest, BytesInBinaryUnits) {
  // The cases sit on both sides of a change of unit and go up to the largest 64-bit value.
  const struct {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {8000000, "7.6 MiB"},
      {std::uint64_t{1} << 30, "1.0 GiB"},
      {(std::uint64_t{1} << 30) - 1, "1024.0 MiB"},
      {std::uint64_t{1} << 62, "4.0 EiB"},
      {~std::uint64_t{0}, "16.0 EiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBytes(c.n), c.want);
  }
}

TEST(StatusTest, LinesNameEveryCountAndTroublesOnlyWhenThere) {
  Stats s;
  s.sets = 1;
  s.records = 80;
  s.bytes = 8000000;
  // freeKnown is still false here, hence the "?", and the zero trouble counts are absent.
  EXPECT_EQ(StatusLine(s, 19.96),
            "1 record set, 80 records, 20.0 records/s, 7.6 MiB written, ? "
            "free, 0 undecodable, 0 refused");
  s.freeKnown = true;
  s.freeBytes = std::uint64_t{3} << 30;
  s.belowFloor = 2;
  s.failed = 1;
  s.undecodable = 4;
  s.refused = 5;
  EXPECT_EQ(StatusLine(s, 0),
            "1 record set, 80 records, 0.0 records/s, 7.6 MiB written, 3.0 "
            "GiB free, 4 undecodable, 5 refused, 2 below the space floor, 1 "
            "failed");
  EXPECT_EQ(SummaryLine(s, "ds"),
            "dv-dataset: 1 record set, 80 records, 7.6 MiB written in ds; 4 "
            "undecodable, 5 refused, 2 below the space floor, 1 failed");
}

TEST(ConsoleTest, LogLinesGoAboveTheStatusLineAndNothingMovesTheCursor) {
  std::string out;
  Console terminal(true, [&](std::string_view s) { out += s; });
  terminal.Line("before\n");
  // The escape character in the status must come out as visible text, so it cannot clear the
  // screen.
  terminal.Status("3 records \x1b[2J");
  // The expected output erases the status, prints the log line and draws the status again below
  // it.
  terminal.Line("warning\n");
  terminal.EndStatus();
  terminal.Line("after\n");
  EXPECT_EQ(out,
            "before\n"
            "\r\x1b[K3 records \\x1b[2J"
            "\r\x1b[Kwarning\n3 records \\x1b[2J"
            "\n"
            "after\n");

  out.clear();
  Console pipe(false, [&](std::string_view s) { out += s; });
  // Without a terminal, the status and its end must print nothing.
  pipe.Status("3 records");
  pipe.Line("warning\n");
  pipe.EndStatus();
  EXPECT_EQ(out, "warning\n");
}

}  // namespace
}  // namespace drivlet::dataset
