// The outbound queue's bounds, its hand-over outcomes and the writer's
// wake-up.
#include "mqtt/outbound.h"

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

using namespace std::chrono_literals;
using Result = Outbound::Result;

OutPacket Of(std::size_t bytes) {
  auto payload = std::make_shared<const std::string>(bytes, 'x');
  return OutPacket{"h", {base::SliceOf(payload)}};
}

Outbound::Clock::time_point Now() { return Outbound::Clock::now(); }

TEST(OutboundTest, BoundedInPacketsAndBytesButAlwaysTakesOne) {
  const struct {
    const char* name;
    std::size_t maxPackets, maxBytes;
    std::vector<std::size_t> sizes;  // payload sizes pushed in turn
    std::vector<Result> want;
  } cases[] = {
      {"packets",
       2,
       1000,
       {1, 1, 1},
       {Result::kQueued, Result::kQueued, Result::kTimedOut}},
      {"bytes",
       16,
       100,
       {50, 48, 1},
       {Result::kQueued, Result::kQueued, Result::kTimedOut}},
      {"one larger than the bound goes into an empty queue",
       16,
       100,
       {500, 1},
       {Result::kQueued, Result::kTimedOut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbound q(c.maxPackets, c.maxBytes);
    q.Open(7);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(q.Push(Of(c.sizes[i]), 7, Now()).result, c.want[i]);
    }
    EXPECT_FALSE(q.HasRoom());
    ASSERT_TRUE(q.Pop(7));
  }
}

TEST(OutboundTest, OnlyTheOpenLinkTakesRequests) {
  Outbound q(4, 1000);
  EXPECT_EQ(q.Push(Of(1), 0, Now()).result, Result::kClosed);
  q.Open(1);
  EXPECT_EQ(q.Push(Of(1), 2, Now()).result, Result::kClosed);
  EXPECT_EQ(q.Push(Of(1), 1, Now()).result, Result::kQueued);
  EXPECT_FALSE(q.Pop(2));
  EXPECT_EQ(q.Close(1).size(), 1u);
  EXPECT_EQ(q.Push(Of(1), 1, Now()).result, Result::kClosed);
  q.Open(3);
  q.StopTaking();
  EXPECT_EQ(q.Push(Of(1), 3, Now()).result, Result::kClosed);
  EXPECT_EQ(q.Push(Of(1), 3, Now(), true).result, Result::kQueued);
}

TEST(OutboundTest, WriterIsWokenOnceAfterItFoundNothing) {
  Outbound q(4, 1000);
  q.Open(1);
  // Busy until its first look.
  EXPECT_FALSE(q.Push(Of(1), 1, Now()).wake);
  ASSERT_TRUE(q.Pop(1));
  EXPECT_FALSE(q.Pop(1));  // idle now
  EXPECT_TRUE(q.Push(Of(1), 1, Now()).wake);
  EXPECT_FALSE(q.Push(Of(1), 1, Now()).wake);
}

// A Push waiting for room (with a minute to go) returns as soon as what
// it waits for happens: each step wakes it. The test waits until the
// waiter is waiting, so nothing rests on a sleep, and a step that forgot
// the wake-up fails in seconds, not at the waiter's deadline.
TEST(OutboundTest, WaitersAreWokenByEveryChange) {
  const struct {
    const char* name;
    std::function<void(Outbound&)> step;
    Result want;
  } cases[] = {
      {"a pop makes room", [](Outbound& q) { ASSERT_TRUE(q.Pop(1)); },
       Result::kQueued},
      {"the link closes", [](Outbound& q) { EXPECT_EQ(q.Close(1).size(), 1u); },
       Result::kClosed},
      {"a disconnect begins", [](Outbound& q) { q.StopTaking(); },
       Result::kClosed},
      {"another link opens", [](Outbound& q) { q.Open(2); }, Result::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbound q(1, 1000);
    q.Open(1);
    ASSERT_EQ(q.Push(Of(1), 1, Now()).result, Result::kQueued);
    auto waiter = std::async(std::launch::async,
                             [&] { return q.Push(Of(1), 1, Now() + 60s); });
    for (auto until = Now() + 10s; q.Waiters() == 0 && Now() < until;) {
      std::this_thread::yield();
    }
    ASSERT_EQ(q.Waiters(), 1u);
    c.step(q);
    const bool woken = waiter.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(woken) << "still waiting";
    if (!woken) {
      // Ends the wait through two other wake-ups.
      q.StopTaking();
      q.Open(99);
    }
    EXPECT_EQ(waiter.get().result, c.want);
  }
}

TEST(OutboundTest, BuffersAreTheHeadThenThePayloadSlices) {
  auto a = std::make_shared<const std::string>("abc");
  OutPacket p{"HD", {base::SliceOf(a), {nullptr, ""}, {nullptr, "de"}}};
  EXPECT_EQ(p.Size(), 7u);
  std::string joined;
  for (const auto& b : p.Buffers()) {
    joined.append(static_cast<const char*>(b.data()), b.size());
  }
  EXPECT_EQ(joined, "HDabcde");
  EXPECT_EQ(p.Buffers().size(), 3u);  // the empty slice is left out
}

}  // namespace
}  // namespace drivlet::mqtt
