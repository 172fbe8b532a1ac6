// Keep-alive on a fake clock: when a ping is due, when the link counts as
// lost, and that an answer clears the ping.
#include "mqtt/keep_alive.h"

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

using namespace std::chrono_literals;
using Action = KeepAlive::Action;

class KeepAliveTest : public ::testing::Test {
 protected:
  // Seconds since the connection was made.
  static KeepAlive::Clock::time_point At(std::chrono::milliseconds t) {
    return KeepAlive::Clock::time_point(1h) + t;
  }
  void SetUp() override { k.Start(At(0s)); }
  KeepAlive k{30s, 10s};
};

TEST_F(KeepAliveTest, PingIsDueAfterTheIntervalEitherWay) {
  EXPECT_EQ(k.Check(At(29999ms)), Action::kNone);
  EXPECT_EQ(k.Check(At(30s)), Action::kPing);
}

// A half-open link: the client keeps sending, the broker says nothing.
TEST_F(KeepAliveTest, PingIsDueWhenOnlyTheClientSends) {
  for (auto t = 5s; t <= 25s; t += 5s) {
    k.Sent(At(t));
    EXPECT_EQ(k.Check(At(t)), Action::kNone);
  }
  k.Sent(At(30s));
  EXPECT_EQ(k.Check(At(30s)), Action::kPing);
}

TEST_F(KeepAliveTest, PingIsDueWhenOnlyTheBrokerSends) {
  k.Received(At(25s));
  EXPECT_EQ(k.Check(At(30s)), Action::kPing);
}

TEST_F(KeepAliveTest, UnansweredPingLosesTheLinkAfterThePingTimeout) {
  ASSERT_EQ(k.Check(At(30s)), Action::kPing);
  // The time-out is its own setting, shorter than the interval.
  EXPECT_EQ(k.Check(At(39999ms)), Action::kNone);
  EXPECT_EQ(k.Check(At(40s)), Action::kLost);
}

TEST_F(KeepAliveTest, AnsweredPingsKeepTheLinkAlive) {
  // A broker that answers every ping, checks every 5 s for five minutes:
  // one ping per interval, never lost.
  int pings = 0;
  for (auto t = 5s; t <= 300s; t += 5s) {
    Action a = k.Check(At(t));
    ASSERT_NE(a, Action::kLost) << "at " << t.count() << " s";
    if (a == Action::kPing) {
      ++pings;
      k.Sent(At(t));
      k.Received(At(t + 1s));
      k.Pong();
    }
  }
  EXPECT_EQ(pings, 10);
}

// Flow control: the reader is held for five minutes with a ping already
// outstanding. Pings go on once per interval, the link is never lost, and
// after the release the outstanding ping gets its full time-out again.
TEST_F(KeepAliveTest, HeldReaderPingsOnAndIsNeverLost) {
  ASSERT_EQ(k.Check(At(30s)), Action::kPing);
  k.Sent(At(30s));
  k.Hold();
  int pings = 0;
  for (auto t = 35s; t <= 330s; t += 5s) {
    Action a = k.Check(At(t));
    ASSERT_NE(a, Action::kLost) << "at " << t.count() << " s";
    if (a == Action::kPing) {
      ++pings;
      k.Sent(At(t));
    }
  }
  EXPECT_EQ(pings, 10);
  k.Release(At(331s));
  EXPECT_EQ(k.Check(At(340s)), Action::kNone);
  EXPECT_EQ(k.Check(At(341s)), Action::kLost);
}

// A held reader whose pings are not even written (the socket is full)
// queues no more than one per interval.
TEST_F(KeepAliveTest, HeldReaderQueuesOnePingPerIntervalWhenNoneIsWritten) {
  k.Hold();
  EXPECT_EQ(k.Check(At(30s)), Action::kPing);
  EXPECT_EQ(k.Check(At(35s)), Action::kNone);
  EXPECT_EQ(k.Check(At(59s)), Action::kNone);
  EXPECT_EQ(k.Check(At(60s)), Action::kPing);
}

}  // namespace
}  // namespace drivlet::mqtt
