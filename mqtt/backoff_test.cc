// The reconnection waits: doubling from the first step to the cap, reset
// only by a connection that lived long enough.
#include "mqtt/backoff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(BackoffTest, WaitsFollowTheSteps) {
  // Each event is a failed attempt ('f'), or a loss after a connection
  // that lived long ('L') or briefly ('l'); want is the wait each gives.
  const struct {
    const char* name;
    std::string events;
    std::vector<milliseconds> want;
  } cases[] = {
      {"the first wait is the first step", "f", {1s}},
      {"waits double up to the cap, then stay",
       "ffffffffffff",
       {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}},
      {"a long-lived connection: at once, then from the first step",
       "fffLff",
       {1s, 2s, 4s, 0s, 1s, 2s}},
      {"a brief connection counts as a failure", "lll", {1s, 2s, 4s}},
      {"brief connections between failures keep doubling",
       "flfl",
       {1s, 2s, 4s, 8s}},
      {"a long-lived connection after a storm resets it",
       "llllLl",
       {1s, 2s, 4s, 8s, 0s, 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(1s, 600s, 10s);
    std::vector<milliseconds> got;
    for (char e : c.events) {
      if (e == 'f') got.push_back(b.AfterFailure());
      if (e == 'L') got.push_back(b.AfterLoss(10s));
      if (e == 'l') got.push_back(b.AfterLoss(9999ms));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(BackoffTest, FirstStepAboveTheCapIsCapped) {
  Backoff b(5s, 2s, 0s);
  EXPECT_EQ(b.AfterFailure(), 2s);
  EXPECT_EQ(b.AfterFailure(), 2s);
  EXPECT_EQ(b.AfterLoss(0s), 0s);
}

}  // namespace
}  // namespace drivlet::mqtt
