/*
 * Feeds made-up records to a SetHistory and checks the manifest it fills: where runs start and
 * why, which intervals are gaps, how the gap list is capped, and the steering age ranks. The
 * entries come from one helper that spaces received times a second apart and takes creation times
 * from the test, so each test chooses which clock gives the intervals. Records go in by rising
 * index, because an interval is measured from the record added before.
 */
#include "dataset/history.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::dataset {
namespace {

constexpr std::int64_t kMs = 1000000;

// Entry index of a frame created at createdMs (none when negative).
HistoryEntry At(std::uint64_t index, std::int64_t createdMs,
                std::uint64_t frame = 0) {
  HistoryEntry e;
  e.index = index;
  // receivedAt is a view, so it points at a literal that outlives the entry. Intervals come from
  // receivedNs, so one text does for all.
  e.receivedAt = "2026-12-31T00:00:00.000000000Z";
  e.receivedNs = static_cast<std::int64_t>(index) * 1000 * kMs;
  if (createdMs >= 0) e.createdNs = createdMs * kMs;
  // By default each index has its own frame key, so a repeat happens only where a test passes an
  // earlier key.
  e.frameKey = frame != 0 ? frame : FrameKey("cam", std::to_string(index));
  return e;
}

TEST(SetHistoryTest, RunsStartAtTheFirstRecordAGivenReasonAndARepeatedFrame) {
  SetHistory h;
  EXPECT_STREQ(h.Add(At(1, 0), nullptr), kFirstRecord);
  EXPECT_EQ(h.Add(At(2, 33), nullptr), nullptr);
  EXPECT_STREQ(h.Add(At(3, 66), kReconnection), kReconnection);
  EXPECT_EQ(h.Add(At(4, 99), nullptr), nullptr);
  // Frame "1" again: another recording under the same id.
  EXPECT_STREQ(h.Add(At(5, 0, FrameKey("cam", "1")), nullptr), kRepeatedFrame);
  Manifest m;
  h.Fill(m);
  EXPECT_EQ(m.count, 5u);
  ASSERT_EQ(m.runs.size(), 3u);
  const std::uint64_t want[][2] = {{1, 2}, {3, 4}, {5, 5}};
  const char* reasons[] = {kFirstRecord, kReconnection, kRepeatedFrame};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.runs[i].firstIndex, want[i][0]);
    EXPECT_EQ(m.runs[i].lastIndex, want[i][1]);
    EXPECT_EQ(m.runs[i].reason, reasons[i]);
  }
  // No gap across runs: the interval from 99 back to 0 belongs to none.
  EXPECT_EQ(m.gapCount, 0u);
}

TEST(SetHistoryTest, GapsAreIntervalsOverThreeTimesTheRunsMedian) {
  const struct {
    const char* what;
    std::vector<std::int64_t> created;  // ms; -1: none, received_at counts
    std::uint64_t count;
    std::optional<Gap> longest;
  } cases[] = {
      {"steady", {0, 33, 66, 99, 132}, 0, std::nullopt},
      {"one gap", {0, 33, 66, 266, 299}, 1, Gap{3, 200}},
      {"just three times", {0, 10, 20, 50, 60}, 0, std::nullopt},
      // Received once a second, one record late by 3.5 s.
      {"no creation times", {-1, -1, -1, -1, -1}, 0, std::nullopt},
  };
  // In "one gap" the intervals are 33, 33, 200 and 33: the median is 33, the limit 99, and 200
  // follows record 3. In "just three times" the 30 equals the limit of 3 * 10 and is no gap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetHistory h;
    for (std::size_t i = 0; i < c.created.size(); ++i) {
      h.Add(At(i + 1, c.created[i]), nullptr);
    }
    Manifest m;
    h.Fill(m);
    EXPECT_EQ(m.gapCount, c.count);
    ASSERT_EQ(m.longestGap.has_value(), c.longest.has_value());
    if (c.longest) {
      EXPECT_EQ(m.longestGap->afterIndex, c.longest->afterIndex);
      EXPECT_DOUBLE_EQ(m.longestGap->ms, c.longest->ms);
      ASSERT_EQ(m.gaps.size(), 1u);
      EXPECT_EQ(m.gaps[0].afterIndex, c.longest->afterIndex);
    }
  }
  // Received times stand in for missing creation times.
  SetHistory h;
  for (std::uint64_t i = 1; i <= 4; ++i) {
    HistoryEntry e = At(i, -1);
    // Received at 1, 2, 3 and 9 s, the intervals are 1000, 1000 and 6000 ms; the limit is 3000, so
    // the last one is a gap.
    if (i == 4) *e.receivedNs += 5000 * kMs;
    h.Add(e, nullptr);
  }
  Manifest m;
  h.Fill(m);
  EXPECT_EQ(m.gapCount, 1u);
  EXPECT_EQ(m.longestGap->afterIndex, 3u);
  EXPECT_DOUBLE_EQ(m.longestGap->ms, 6000);
}

TEST(SetHistoryTest, TheGapListStopsAtItsBoundTheCountDoesNot) {
  SetHistory h;
  std::int64_t t = 0;
  std::uint64_t index = 1;
  h.Add(At(index++, t), nullptr);
  // Each round adds three intervals of 10 ms and one of at least 100, so the median stays 10 and
  // every long interval is over the limit of 30.
  for (int i = 0; i < 150; ++i) {
    for (int k = 0; k < 3; ++k) h.Add(At(index++, t += 10), nullptr);
    h.Add(At(index++, t += 100 + i), nullptr);
  }
  Manifest m;
  h.Fill(m);
  EXPECT_EQ(m.gapCount, 150u);
  EXPECT_EQ(m.gaps.size(), kMaxListedGaps);
  EXPECT_EQ(m.gaps.front().afterIndex, 4u);
  EXPECT_DOUBLE_EQ(m.longestGap->ms, 249);
  // index is already one past the last record, so the record before the last, where the longest
  // gap (100 + 149) begins, is index - 2.
  EXPECT_EQ(m.longestGap->afterIndex, index - 2);
}

TEST(SetHistoryTest, SteeringAgePercentilesByNearestRank) {
  SetHistory h;
  Manifest m;
  h.Fill(m);
  EXPECT_FALSE(m.ageP50 || m.ageP99 || m.ageMax);
  // Ages arrive from 100 down to 1, so the ranks cannot come from arrival order. Among 100 values
  // rank 50 is 50 and rank 99 is 99.
  for (int i = 100; i >= 1; --i) {
    HistoryEntry e = At(static_cast<std::uint64_t>(101 - i), i);
    e.steeringAgeMs = i;
    h.Add(e, nullptr);
  }
  h.Add(At(101, 200), nullptr);  // no steering time: not counted
  h.Fill(m);
  EXPECT_EQ(m.ageP50, 50);
  EXPECT_EQ(m.ageP99, 99);
  EXPECT_EQ(m.ageMax, 100);
}

}  // namespace
}  // namespace drivlet::dataset
