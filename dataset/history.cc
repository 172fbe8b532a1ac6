// Runs, gaps and steering age from a set's records.
#include "dataset/history.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace drivlet::dataset {
namespace {

// A gap is an interval over this many times its run's median.
constexpr double kGapFactor = 3;

// The value of nearest rank p (0 < p <= 1) of v, reordered.
float Rank(std::vector<float>& v, double p) {
  // For 4 values and p = 0.5 the rank is 2, so index 1; for 100 values and p = 0.99 it is index
  // 98. v must not be empty, which Fill checks before it calls.
  auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  k = std::clamp<std::size_t>(k, 1, v.size()) - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k),
                   v.end());
  return v[k];
}

}  // namespace

std::uint64_t FrameKey(std::string_view name, std::string_view id) {
  if (id.empty()) return 0;
  const std::hash<std::string_view> h;
  // The name's hash is multiplied first, so that a name equal to its id does not cancel out.
  // std::hash need not give the same values in another process, so keys are for use in memory
  // only.
  const std::uint64_t key =
      h(name) * 0x9E3779B97F4A7C15u ^ h(id) ^ (id.size() << 1);
  // 0 means no reference and also marks a free slot in SetHistory, so a real key that comes out as
  // 0 becomes 1.
  return key == 0 ? 1 : key;
}

bool SetHistory::Seen(std::uint64_t key) {
  // The table stays at most half full, so a probe always meets the key or a free slot. Its size
  // goes 0, 64, 128 and so on, a power of two as the mask below needs; with 64 slots it grows once
  // 32 keys are in.
  if ((nFrames + 1) * 2 > frames.size()) {
    std::vector<std::uint64_t> old(std::max<std::size_t>(64, frames.size() * 2));
    // After the swap frames is the new, zeroed table, and the old keys go back in through Seen,
    // which has room enough not to grow again.
    old.swap(frames);
    nFrames = 0;
    for (const std::uint64_t k : old) {
      if (k != 0) Seen(k);
    }
  }
  const std::size_t mask = frames.size() - 1;
  for (std::size_t i = (key ^ key >> 29) & mask;; i = (i + 1) & mask) {
    if (frames[i] == key) return true;
    if (frames[i] == 0) {
      frames[i] = key;
      ++nFrames;
      return false;
    }
  }
}

void SetHistory::Forget() {
  std::fill(frames.begin(), frames.end(), 0);
  nFrames = 0;
}

const char* SetHistory::Add(const HistoryEntry& e, const char* reason) {
  if (e.frameKey != 0 && Seen(e.frameKey)) {
    // A new recording: even when a run starts here for another reason,
    // its frames are what later ones are checked against.
    if (reason == nullptr) reason = kRepeatedFrame;
    Forget();
    // The repeated frame is the first of its new recording; without this its next repeat would go
    // unnoticed.
    Seen(e.frameKey);
  }
  if (runs.empty() && reason == nullptr) reason = kFirstRecord;
  if (count++ == 0) firstReceivedAt = std::string(e.receivedAt);
  if (reason != nullptr) {
    RunState r;
    r.run.firstIndex = e.index;
    r.run.firstReceivedAt = std::string(e.receivedAt);
    r.run.reason = reason;
    runs.push_back(std::move(r));
  } else {
    RunState& r = runs.back();
    // Creation times are used when both records have them, else received times, else no interval
    // is kept. A new run starts without last times, so no interval spans two runs.
    std::optional<double> ms;
    if (e.createdNs && r.lastCreatedNs) {
      ms = static_cast<double>(*e.createdNs - *r.lastCreatedNs) / 1e6;
    } else if (e.receivedNs && r.lastReceivedNs) {
      ms = static_cast<double>(*e.receivedNs - *r.lastReceivedNs) / 1e6;
    }
    if (ms) {
      // lastIndex still names the previous record here; it is moved on below.
      r.intervals.push_back({static_cast<float>(*ms),
                             static_cast<std::uint32_t>(r.run.lastIndex)});
    }
  }
  RunState& r = runs.back();
  r.run.lastIndex = e.index;
  r.run.lastReceivedAt.assign(e.receivedAt.data(), e.receivedAt.size());
  r.lastReceivedNs = e.receivedNs;
  r.lastCreatedNs = e.createdNs;
  if (e.steeringAgeMs) ages.push_back(static_cast<float>(*e.steeringAgeMs));
  return reason;
}

void SetHistory::Fill(Manifest& m) const {
  m.count = count;
  m.firstReceivedAt = firstReceivedAt;
  m.lastReceivedAt = runs.empty() ? "" : runs.back().run.lastReceivedAt;
  m.runs.clear();
  m.gapCount = 0;
  m.longestGap.reset();
  m.gaps.clear();
  std::vector<float> scratch;
  for (const RunState& r : runs) {
    m.runs.push_back(r.run);
    if (r.intervals.empty()) continue;
    scratch.clear();
    for (const Interval& i : r.intervals) scratch.push_back(i.ms);
    const double median = Rank(scratch, 0.5);
    // Without a positive median there is no usable threshold, so the run lists no gaps.
    if (!(median > 0)) continue;
    // Indexes past 2^32 keep their high bits from the run's first index.
    const std::uint64_t high = r.run.firstIndex >> 32 << 32;
    for (const Interval& i : r.intervals) {
      if (!(i.ms > kGapFactor * median)) continue;
      const Gap gap{high | i.afterIndex, i.ms};
      ++m.gapCount;
      // Of equally long gaps the earliest stays.
      if (!m.longestGap || gap.ms > m.longestGap->ms) m.longestGap = gap;
      if (m.gaps.size() < kMaxListedGaps) m.gaps.push_back(gap);
    }
  }
  m.ageP50.reset();
  m.ageP99.reset();
  m.ageMax.reset();
  if (!ages.empty()) {
    // Rank reorders its input, so it works on a copy and ages keeps its order.
    scratch = ages;
    m.ageMax = *std::max_element(scratch.begin(), scratch.end());
    m.ageP99 = Rank(scratch, 0.99);
    m.ageP50 = Rank(scratch, 0.5);
  }
}

}  // namespace drivlet::dataset
