// Disconnect's contract against the fake broker: from outside a handler it
// returns once the network thread has ended (the running handler
// included); from a handler it ends the connection without waiting; the
// two together, racing, never deadlock.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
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

// How long the gate stays shut after the outer call has begun: long
// enough that a call which does not wait returns well before it opens.
constexpr auto kGateDelay = 300ms;

// A one-shot gate a handler waits on, opened by another thread.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::thread opener;
  // Opens the gate kGateDelay from now, on its own thread.
  void OpenLater() {
    opener = std::thread([this] {
      std::this_thread::sleep_for(kGateDelay);
      open.set_value();
    });
  }
  ~Gate() {
    if (opener.joinable()) opener.join();
  }
};

// A deadlocked client cannot be destroyed: report and end the process
// rather than hang until the test driver's time-out.
template <class Future>
void EndIfStuck(Future& done, const char* what) {
  if (done.wait_for(kDefaultWait) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not return: deadlock\n", what);
  std::fflush(stderr);
  _exit(1);
}

class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fb.Start()); }

  std::unique_ptr<mqtt::Client> Connected() { return Connected(fb); }
  std::unique_ptr<mqtt::Client> Connected(const FakeBroker& broker) {
    mqtt::ClientOptions o;
    o.broker = broker.Uri();
    o.clientId = "h2-disconnect";
    o.connectTimeout = 5s;
    auto c = std::make_unique<mqtt::Client>(o);
    EXPECT_EQ(Text(c->Connect()), "");
    return c;
  }

  FakeBroker fb;
};

// The handler of message "1" is held on a gate that another thread opens
// 300 ms after the main thread began to disconnect (or to destroy the
// client). When that call returns the handler has returned, whether or
// not it disconnected the client itself first; a handler that did was
// not held up by its own call and got no further message.
TEST_F(DisconnectTest, OuterCallReturnsOnlyOnceTheHandlerHasReturned) {
  const struct {
    const char* name;
    bool handlerDisconnects;
    bool destroy;  // else Disconnect(0)
  } cases[] = {
      {"disconnect", false, false},
      {"destroy", false, true},
      {"handler disconnects, then disconnect", true, false},
      {"handler disconnects, then destroy", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    ASSERT_FALSE(broker.Start());
    auto client = Connected(broker);
    Gate gate;
    std::promise<std::string> entered;
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    ASSERT_EQ(
        Text(client->Subscribe(
            "t", 0,
            [&, opened = gate.opened](mqtt::Client& h, const mqtt::Message&) {
              if (calls++ > 0) return;
              std::string state = "connected";
              if (c.handlerDisconnects) {
                h.Disconnect(0);
                state = h.Publish("t", 0, false, Payload("x")).Error().Text();
              }
              entered.set_value(state);
              opened.wait();
              returned = true;
            })),
        "");
    ASSERT_FALSE(broker.Publish(0, "t", "1"));
    ASSERT_FALSE(broker.Publish(0, "t", "2"));
    auto in = entered.get_future();
    ASSERT_EQ(in.wait_for(kDefaultWait), std::future_status::ready);
    EXPECT_EQ(in.get(), c.handlerDisconnects ? "not Connected" : "connected");
    gate.OpenLater();
    if (c.destroy) {
      client.reset();
    } else {
      client->Disconnect(0);
    }
    EXPECT_TRUE(returned) << "returned while the handler still ran";
    if (c.handlerDisconnects) {
      EXPECT_EQ(calls, 1);
    }
  }
}

// A signal-watcher-like thread disconnects while a handler runs; the
// handler then disconnects too. Both calls return, and so does the
// handler.
TEST_F(DisconnectTest, HandlerDisconnectRacingAnOuterDisconnectEndsBoth) {
  auto client = Connected();
  Gate gate;
  std::promise<void> entered, handlerDone;
  ASSERT_EQ(Text(client->Subscribe("t", 0,
                                   [&, opened = gate.opened](
                                       mqtt::Client& h, const mqtt::Message&) {
                                     entered.set_value();
                                     opened.wait();
                                     h.Disconnect(0);
                                     handlerDone.set_value();
                                   })),
            "");
  ASSERT_FALSE(fb.Publish(0, "t", "1"));
  ASSERT_EQ(entered.get_future().wait_for(kDefaultWait),
            std::future_status::ready);
  std::promise<void> watcherDone;
  std::thread watcher([&] {
    client->Disconnect(50);
    watcherDone.set_value();
  });
  // The handler disconnects while the watcher is inside Disconnect.
  gate.OpenLater();
  auto handler = handlerDone.get_future();
  auto outer = watcherDone.get_future();
  EndIfStuck(handler, "the handler's Disconnect");
  EndIfStuck(outer, "the watcher's Disconnect");
  watcher.join();
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(DisconnectTest, HandlerThatReconnectsLeavesOneDeliveryThread) {
  Inbox inbox;
  auto client = Connected();
  auto record = inbox.Handler("t");
  mqtt::MessageHandler handler;
  handler = [&](mqtt::Client& c, const mqtt::Message& m) {
    if (m.payload == "reconnect") {
      c.Disconnect(0);
      EXPECT_EQ(Text(c.Connect()), "");
      EXPECT_EQ(Text(c.Subscribe("t", 0, handler)), "");
    }
    record(c, m);
  };
  ASSERT_EQ(Text(client->Subscribe("t", 0, handler)), "");
  ASSERT_FALSE(fb.Publish(0, "t", "reconnect"));
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);
  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(fb.Publish(1, "t", std::to_string(i)));
  }
  auto got = inbox.WaitFor(kMessages + 1);
  ASSERT_EQ(got.size(), kMessages + 1u);
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i + 1].payload, std::to_string(i));
    EXPECT_EQ(got[i + 1].thread, got[1].thread);
  }
}

// A run that ended for good without a Disconnect keeps its thread until
// the next Connect, which must not wait for it: its first attempt failed,
// or its link was lost with automatic reconnection off.
TEST_F(DisconnectTest, ConnectsAgainAfterARunEndedByItself) {
  for (bool firstAttemptFails : {true, false}) {
    SCOPED_TRACE(firstAttemptFails ? "first attempt failed" : "link lost");
    FakeBroker broker;
    ConnectionScript refuse;
    refuse.connackCode = 5;  // not authorised, at both protocol levels
    if (firstAttemptFails) {
      broker.SetScript(0, refuse);
      broker.SetScript(1, refuse);
    }
    ASSERT_FALSE(broker.Start());
    mqtt::ClientOptions o;
    o.broker = broker.Uri();
    o.clientId = "h2-disconnect";
    o.autoReconnect = false;
    mqtt::Client client(o);
    if (firstAttemptFails) {
      ASSERT_NE(Text(client.Connect()), "");
    } else {
      ASSERT_EQ(Text(client.Connect()), "");
      broker.Close(0);
      for (auto until = std::chrono::steady_clock::now() + kDefaultWait;
           client.IsConnected() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_FALSE(client.IsConnected());
    }
    auto again =
        std::async(std::launch::async, [&] { return Text(client.Connect()); });
    EndIfStuck(again, "Connect");
    EXPECT_EQ(again.get(), "");
    EXPECT_TRUE(client.IsConnected());
  }
}

// What the broker had already sent when the DISCONNECT reached it is
// delivered: Disconnect returns once the broker has closed the connection,
// or when its quiesce ends if the broker never does.
TEST_F(DisconnectTest, DeliversWhatTheBrokerSentUntilItCloses) {
  const struct {
    const char* name;
    bool brokerCloses;
    unsigned quiesceMs;
  } cases[] = {
      {"broker closes", true, 20000},
      {"broker never closes", false, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    ConnectionScript script;
    for (const char* p : {"1", "2", "3"}) {
      Bytes b = EncodePublish("t", p);
      script.afterDisconnect.insert(script.afterDisconnect.end(), b.begin(),
                                    b.end());
    }
    script.closeOnDisconnect = c.brokerCloses;
    broker.SetDefaultScript(script);
    ASSERT_FALSE(broker.Start());
    auto client = Connected(broker);
    Inbox inbox;
    ASSERT_EQ(Text(client->Subscribe("t", 0, inbox.Handler("t"))), "");
    const auto start = std::chrono::steady_clock::now();
    client->Disconnect(c.quiesceMs);
    const auto took = std::chrono::steady_clock::now() - start;
    std::vector<std::string> got;
    for (const auto& m : inbox.All()) got.push_back(m.payload);
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
    if (c.brokerCloses) {
      EXPECT_LT(took, std::chrono::milliseconds(c.quiesceMs / 2));
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(c.quiesceMs));
      EXPECT_LT(took, kDefaultWait);
    }
    EXPECT_FALSE(client->IsConnected());
  }
}

}  // namespace
}  // namespace drivlet::test
