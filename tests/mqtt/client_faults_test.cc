// The bus client against brokers that misbehave in ways that once cost it
// dearly: a storm of short connections, SUBACK codes it did not know, a
// writer's queue bounded only in packets, and a loss that did not wait for
// the running handler.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "tests/mqtt/inbox.h"
#include "tests/mqtt/token_text.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/wire.h"

namespace drivlet::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

mqtt::ClientOptions Options(const std::string& uri) {
  mqtt::ClientOptions o;
  o.broker = uri;
  o.clientId = "faults-client";
  o.connectTimeout = 5s;
  o.handOverTimeout = 5s;
  return o;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The resident set of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A connection that ends right after its CONNACK is a failed attempt: the
// attempts follow the back-off instead of coming as fast as the broker
// accepts them.
TEST(ClientFaultsTest, ShortConnectionsFollowTheBackoff) {
  ConnectionScript drop;  // CONNACK, then closed at once
  drop.connectReply = ConnectReply::kRaw;
  drop.rawReply = EncodeConnack(0);
  ConnectionScript badLength;  // a remaining length of five bytes
  badLength.connectReply = ConnectReply::kRaw;
  badLength.closeAfterRefusal = false;
  badLength.rawReply =
      Concat(EncodeConnack(0), {0x30, 0xff, 0xff, 0xff, 0xff, 0x01});
  ConnectionScript longTopic = badLength;  // a topic longer than its packet
  longTopic.rawReply = Concat(EncodeConnack(0), {0x30, 0x03, 0x00, 0x05, 'a'});
  const struct {
    const char* name;
    ConnectionScript script;
  } cases[] = {
      {"dropped at once", drop},
      {"malformed remaining length", badLength},
      {"topic longer than its packet", longTopic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker fb;
    ASSERT_FALSE(fb.Start());
    fb.SetDefaultScript(c.script);
    auto o = Options(fb.Uri());
    o.firstReconnectWait = 100ms;
    o.maxReconnectInterval = 400ms;
    mqtt::Client client(o);
    ASSERT_EQ(Text(client.Connect()), "");
    ASSERT_TRUE(fb.WaitForConnections(6));
    auto times = fb.ConnectionTimes();
    const milliseconds waits[] = {100ms, 200ms, 400ms, 400ms, 400ms};
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      auto gap = times[i + 1] - times[i];
      EXPECT_GE(gap, waits[i] - 20ms);
      EXPECT_LT(gap, waits[i] + 2s);
    }
    // Over the next second at most a few more: no storm.
    const size_t before = fb.ConnectionCount();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(fb.ConnectionCount(), before + 3);
  }
}

// A connection that lived long enough is followed by an attempt at once.
TEST(ClientFaultsTest, StableConnectionIsMadeAgainAtOnce) {
  FakeBroker fb;
  ASSERT_FALSE(fb.Start());
  auto o = Options(fb.Uri());
  o.firstReconnectWait = 5s;
  o.stableConnection = 200ms;
  mqtt::Client client(o);
  ASSERT_EQ(Text(client.Connect()), "");
  std::this_thread::sleep_for(300ms);
  fb.Close(0);
  ASSERT_TRUE(fb.WaitForConnections(2, 3s)) << "not at once";
}

// Codes from 128 up refuse, any other grants; none costs the connection.
TEST(ClientFaultsTest, EverySubackCodeKeepsTheConnection) {
  const struct {
    uint8_t code;
    const char* want;
  } cases[] = {
      {0, ""},
      {1, ""},
      {2, ""},
      {3, ""},
      {127, ""},
      {128, "subscription refused by broker"},
      {129, "subscription refused by broker"},
      {255, "subscription refused by broker"},
  };
  FakeBroker fb;
  ASSERT_FALSE(fb.Start());
  ConnectionScript s;
  for (const auto& c : cases)
    s.subackCodes["f" + std::to_string(c.code)] = c.code;
  fb.SetDefaultScript(s);
  Inbox inbox;
  auto o = Options(fb.Uri());
  o.defaultPublishHandler = inbox.Handler("default");
  mqtt::Client client(o);
  ASSERT_EQ(Text(client.Connect()), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const std::string filter = "f" + std::to_string(c.code);
    EXPECT_EQ(Text(client.Subscribe(filter, 0, inbox.Handler(filter))), c.want);
  }
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(fb.ConnectionCount(), 1u);
  // A granted filter keeps its handler, a refused one loses it.
  ASSERT_FALSE(fb.Publish(0, "f3", "granted"));
  ASSERT_FALSE(fb.Publish(0, "f129", "refused"));
  auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].handler, "f3");
  EXPECT_EQ(got[1].handler, "default");
}

// The writer's queue is bounded in bytes as well as in packets: against a
// broker that never reads, large publishes are refused after the byte
// bound (plus what the socket buffers took), not after sixteen packets.
TEST(ClientFaultsTest, WriterQueueIsBoundedInBytes) {
  FakeBroker fb;
  ASSERT_FALSE(fb.Start());
  auto o = Options(fb.Uri());
  o.writerQueueLength = 64;
  o.writerQueueBytes = 8u << 20;
  o.handOverTimeout = 300ms;
  mqtt::Client client(o);
  ASSERT_EQ(Text(client.Connect()), "");
  fb.PauseReading(0);
  auto frame = std::make_shared<const std::string>(4u << 20, 'x');
  int taken = 0;
  std::string text;
  for (; taken < 64; ++taken) {
    auto t = client.Publish("big", 0, false, frame);
    if (t.Done() && t.Error()) {
      text = t.Error().Text();
      break;
    }
  }
  EXPECT_EQ(text, "publish was broken by timeout");
  // Two frames queued, one being written, and what loopback's socket
  // buffers hold (a few MiB each side).
  EXPECT_LE(taken, 10);
  // One frame larger than the whole bound still goes once there is room.
  fb.ResumeReading(0);
  auto huge = std::make_shared<const std::string>(12u << 20, 'y');
  EXPECT_EQ(Text(client.Publish("huge", 0, false, huge)), "");
}

// The reader stops while the writer's queue is full in bytes: a broker
// that sends large frames and never reads the records made of them holds
// the client near the byte bound plus a frame or two, and once it reads
// again every frame is handled.
TEST(ClientFaultsTest, ReaderWaitsWhileTheQueueIsFullInBytes) {
  constexpr std::size_t kFrame = 1u << 20;
  constexpr std::size_t kBound = 4u << 20;
  FakeBroker fb;
  ASSERT_FALSE(fb.Start());
  std::atomic<int> handled{0};
  std::atomic<int> refused{0};
  auto o = Options(fb.Uri());
  o.writerQueueLength = 64;
  o.writerQueueBytes = kBound;
  o.keepAlive = std::chrono::seconds(0);
  mqtt::Client client(o);
  ASSERT_EQ(Text(client.Connect()), "");
  // Each frame goes back out as a record, its bytes shared, not copied.
  ASSERT_EQ(Text(client.Subscribe("in", 0,
                                  [&](mqtt::Client& c, const mqtt::Message& m) {
                                    auto t = c.Publish(
                                        "out", 0, false,
                                        base::Slices{{m.body, m.payload}});
                                    if (t.Done() && t.Error()) ++refused;
                                    ++handled;
                                  })),
            "");
  fb.PauseReading(0);
  const long rssBefore = ResidentKiB();
  const std::string frame(kFrame, 'f');
  int sent = 0;
  // The broker's send gives up once the client has stopped reading.
  while (sent < 256 && !fb.Publish(0, "in", frame)) ++sent;
  ASSERT_LT(sent, 256) << "the client never stopped reading; handled "
                       << handled;
  const long grown = ResidentKiB() - rssBefore;
  std::cout << "[ figure ] broker not reading: " << handled << " of " << sent
            << " frames handled, RSS grew " << grown / 1024 << " MiB\n";
  // The bound, the bodies the queued records share, the one being read
  // and this test's own copies; without the byte bound the 64 packets the
  // queue may hold would be 64 MiB. Sanitizers keep freed memory, so the
  // figure means nothing under them.
  if (!kSanitized) {
    EXPECT_LT(grown, static_cast<long>((kBound + 8 * kFrame) / 1024))
        << handled << " frames handled of " << sent << " sent";
  }
  fb.ResumeReading(0);
  const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  while (handled < sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(handled, sent);
  EXPECT_EQ(refused, 0) << "records dropped instead of the reader waiting";
  EXPECT_TRUE(client.IsConnected());
}

// A lost connection is handled once the running handler has returned: the
// next CONNECT never overtakes it.
TEST(ClientFaultsTest, ReconnectionWaitsForTheRunningHandler) {
  FakeBroker fb;
  ASSERT_FALSE(fb.Start());
  auto o = Options(fb.Uri());
  o.firstReconnectWait = 10ms;
  std::promise<void> entered;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> returned{false};
  mqtt::Client client(o);
  ASSERT_EQ(Text(client.Connect()), "");
  ASSERT_EQ(Text(client.Subscribe("t", 0,
                                  [&](mqtt::Client&, const mqtt::Message&) {
                                    entered.set_value();
                                    opened.wait();
                                    returned = true;
                                  })),
            "");
  ASSERT_FALSE(fb.Publish(0, "t", "hold"));
  ASSERT_EQ(entered.get_future().wait_for(kDefaultWait),
            std::future_status::ready);
  fb.Close(0);
  EXPECT_FALSE(fb.WaitForConnections(2, 500ms)) << "reconnected meanwhile";
  gate.set_value();
  ASSERT_TRUE(fb.WaitForConnections(2));
  EXPECT_TRUE(returned);
}

// Each delivered PUBLISH carries its body's owner; a handler that keeps it
// keeps the bytes, even after later messages have been read.
TEST(ClientFaultsTest, KeptBodiesStayValid) {
  FakeBroker fb;
  ASSERT_FALSE(fb.Start());
  // Declared before the client, whose network thread uses them.
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<const void>, std::string_view>> kept;
  Inbox inbox;
  auto record = inbox.Handler("t");
  mqtt::Client client(Options(fb.Uri()));
  ASSERT_EQ(Text(client.Connect()), "");
  ASSERT_EQ(Text(client.Subscribe("t", 0,
                                  [&](mqtt::Client& c, const mqtt::Message& m) {
                                    EXPECT_NE(m.body, nullptr);
                                    if (m.payload.rfind("keep", 0) == 0) {
                                      std::lock_guard<std::mutex> l(mu);
                                      kept.emplace_back(m.body, m.payload);
                                    }
                                    record(c, m);
                                  })),
            "");
  const std::vector<std::string> sent = {
      "keep-1", std::string(100000, 'a'), "drop",
      "keep-2", std::string(200000, 'b'), "z"};
  for (const auto& p : sent) ASSERT_FALSE(fb.Publish(0, "t", p));
  ASSERT_EQ(inbox.WaitFor(sent.size()).size(), sent.size());
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].second, "keep-1");
  EXPECT_EQ(kept[1].second, "keep-2");
}

// The connection-state hooks: each connection made, each loss with its
// cause (a ping unanswered, the broker closing), and nothing for a
// Disconnect.
TEST(ClientFaultsTest, ConnectionHooksTellEachLossWithItsCause) {
  FakeBroker fb;
  ConnectionScript noPong;
  noPong.answerPingreq = false;
  fb.SetScript(0, noPong);
  ASSERT_FALSE(fb.Start());
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;  // guarded by mu
  auto note = [&](std::string e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(std::move(e));
    }
    changed.notify_all();
  };
  auto waitFor = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, kDefaultWait, [&] { return events.size() >= n; });
    return events;
  };
  auto o = Options(fb.Uri());
  o.keepAlive = std::chrono::seconds(1);
  o.keepAliveCheck = 100ms;
  o.pingTimeout = 500ms;
  o.firstReconnectWait = 100ms;
  o.onConnected = [&] { note("connected"); };
  o.onConnectionLost = [&](const base::Error& cause) {
    note("lost: " + cause.Text());
  };
  mqtt::Client client(o);
  ASSERT_EQ(Text(client.Connect()), "");
  ASSERT_EQ(waitFor(3).size(), 3u);
  fb.Close(1);
  ASSERT_EQ(waitFor(5).size(), 5u);
  client.Disconnect(1000);
  EXPECT_EQ(waitFor(5),
            (std::vector<std::string>{
                "connected",
                "lost: network Error : no PINGRESP within the ping time-out",
                "connected",
                "lost: network Error : connection closed by broker",
                "connected"}));
}

}  // namespace
}  // namespace drivlet::test
