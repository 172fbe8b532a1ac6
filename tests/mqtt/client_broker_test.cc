// The bus client against a real mosquitto: delivery order, publishing,
// unsubscribing, shared subscriptions, a clean disconnect and
// resubscription after a broker restart.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "tests/mqtt/inbox.h"
#include "tests/mqtt/token_text.h"
#include "tests/testing/broker.h"
#include "tests/testing/net.h"
#include "tests/testing/raw_client.h"

namespace drivlet::test {
namespace {

using namespace std::chrono_literals;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Error err = broker.Start();
    ASSERT_FALSE(err) << err.Text();
  }

  mqtt::ClientOptions Options(const std::string& clientId) {
    mqtt::ClientOptions o;
    o.broker = broker.Uri();
    o.clientId = clientId;
    o.firstReconnectWait = 100ms;
    o.maxReconnectInterval = 500ms;
    return o;
  }

  std::unique_ptr<mqtt::Client> Connected(mqtt::ClientOptions o) {
    auto c = std::make_unique<mqtt::Client>(std::move(o));
    EXPECT_EQ(Text(c->Connect()), "");
    return c;
  }

  // A second client, made of the test's own packets.
  std::unique_ptr<RawClient> Peer(const std::string& clientId) {
    auto peer = std::make_unique<RawClient>();
    ConnectOptions o;
    o.clientId = clientId;
    base::Error err = peer->Connect(broker.Port(), o);
    EXPECT_FALSE(err) << err.Text();
    return peer;
  }

  Broker broker;
};

// A handler that blocks holds up everything behind it, but nothing is lost
// or reordered: the reader pauses and the broker keeps the rest.
TEST_F(BrokerTest, DeliversInArrivalOrderOnOneThread) {
  Inbox inbox;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto record = inbox.Handler("seq");
  bool first = true;
  auto client = Connected(Options("h2-order"));
  ASSERT_EQ(Text(client->Subscribe(
                "seq/#", 0,
                [&, gate](mqtt::Client& c, const mqtt::Message& m) {
                  record(c, m);
                  if (first) {
                    first = false;
                    gate.wait_for(kDefaultWait);
                  }
                })),
            "");
  auto peer = Peer("h2-order-peer");
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(
        peer->Publish(i % 2 ? "seq/odd" : "seq/even", std::to_string(i)));
  }
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);
  release.set_value();
  auto got = inbox.WaitFor(kCount);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[i].payload, std::to_string(i));
    ASSERT_EQ(got[i].topic, i % 2 ? "seq/odd" : "seq/even");
    ASSERT_EQ(got[i].thread, got[0].thread);
  }
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

// Flow control: while mayDeliver says no the client reads nothing, yet its
// pings keep the broker from dropping it (keep-alive 1 s, three periods
// and more); everything held back through TCP arrives in order on resume.
TEST_F(BrokerTest, PausedReadingKeepsTheConnectionAndLosesNothing) {
  Inbox inbox;
  std::atomic<bool> open{false};
  auto o = Options("h2-flow");
  o.keepAlive = 1s;
  o.keepAliveCheck = 100ms;
  o.pingTimeout = 300ms;
  o.mayDeliver = [&] { return open.load(); };
  auto client = Connected(o);
  ASSERT_EQ(Text(client->Subscribe("flow/#", 0, inbox.Handler("flow"))), "");
  auto peer = Peer("h2-flow-peer");
  constexpr int kCount = 200;
  const std::string pad(16 * 1024, 'p');
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(peer->Publish("flow/t", std::to_string(i) + pad));
  }
  const std::string ping = "Received PINGREQ from h2-flow\n";
  ASSERT_TRUE(broker.WaitForLogCount(ping, 4, 20s));
  EXPECT_TRUE(inbox.All().empty());
  EXPECT_TRUE(client->IsConnected());

  open = true;
  client->ResumeReading();
  auto got = inbox.WaitFor(kCount);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[i].payload, std::to_string(i) + pad);
  }
  const std::string log = broker.LogText();
  EXPECT_EQ(CountOf(log, "New client connected from 127.0.0.1"), 2u) << log;
  EXPECT_EQ(CountOf(log, "h2-flow has exceeded timeout"), 0u);
}

// Flow control as a writer uses it: a queue of four between the handler
// and a consumer thread that resumes reading after each record it takes.
// A lost wake-up (the consumer's resume crossing the network thread's
// last ask) stalls the stream for good, so the test waits for all.
TEST_F(BrokerTest, BoundedConsumerQueueNeverStallsTheStream) {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> queue;
  auto o = Options("h2-flow-queue");
  o.mayDeliver = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return queue.size() < 4;
  };
  auto client = Connected(o);
  ASSERT_EQ(Text(client->Subscribe("fq/t", 0,
                                   [&](mqtt::Client&, const mqtt::Message& m) {
                                     {
                                       std::lock_guard<std::mutex> lock(mu);
                                       EXPECT_LT(queue.size(), 4u);
                                       queue.emplace_back(m.payload);
                                     }
                                     changed.notify_all();
                                   })),
            "");
  constexpr int kCount = 3000;
  std::vector<std::string> taken;
  std::thread consumer([&] {
    while (taken.size() < kCount) {
      std::unique_lock<std::mutex> lock(mu);
      if (!changed.wait_for(lock, kDefaultWait,
                            [&] { return !queue.empty(); })) {
        return;
      }
      taken.push_back(std::move(queue.front()));
      queue.pop_front();
      lock.unlock();
      client->ResumeReading();
    }
  });
  auto peer = Peer("h2-flow-queue-peer");
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(peer->Publish("fq/t", std::to_string(i)));
  }
  consumer.join();
  ASSERT_EQ(taken.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(taken[i], std::to_string(i));
}

TEST_F(BrokerTest, PublishesReachSubscribersAtEachQos) {
  auto peer = Peer("h2-pub-peer");
  ASSERT_FALSE(peer->Subscribe("out/#"));
  auto client = Connected(Options("h2-pub"));
  std::string big(2 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  const struct {
    const char* topic;
    uint8_t qos;
    std::string payload;
  } cases[] = {
      {"out/0", 0, "zero"},
      {"out/1", 1, big},
      {"out/2", 2, "two"},
      {"out/empty", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(Text(client->Publish(c.topic, c.qos, false, Payload(c.payload))),
              "");
    auto [pub, err] = peer->ReadPublish();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(pub.topic, c.topic);
    EXPECT_TRUE(pub.payload == c.payload);
  }
}

TEST_F(BrokerTest, UnsubscribeAndSharedSubscriptions) {
  Inbox inbox;
  auto o = Options("h2-unsub");
  o.defaultPublishHandler = inbox.Handler("default");
  auto client = Connected(o);
  for (const char* filter : {"u/#", "u/x", "$share/grp/s/x"}) {
    ASSERT_EQ(Text(client->Subscribe(filter, 0, inbox.Handler(filter))), "");
  }
  auto peer = Peer("h2-unsub-peer");
  ASSERT_FALSE(peer->Publish("u/x", "1"));
  ASSERT_FALSE(peer->Publish("s/x", "2"));
  ASSERT_EQ(inbox.WaitFor(3).size(), 3u);
  ASSERT_EQ(Text(client->Unsubscribe({"u/x", "$share/grp/s/x"})), "");
  ASSERT_FALSE(peer->Publish("s/x", "3"));  // nobody subscribed: dropped
  ASSERT_FALSE(peer->Publish("u/x", "4"));
  auto got = inbox.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  const std::pair<const char*, const char*> want[] = {
      {"u/#", "1"}, {"u/x", "1"}, {"$share/grp/s/x", "2"}, {"u/#", "4"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].handler, want[i].first);
    EXPECT_EQ(got[i].payload, want[i].second);
  }
}

TEST_F(BrokerTest, DisconnectIsClean) {
  auto client = Connected(Options("h2-disc"));
  client->Disconnect(50);
  EXPECT_TRUE(broker.WaitForLog("Received DISCONNECT from h2-disc"));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(Text(client->Publish("t", 0, false, Payload("x"))),
            "not Connected");
}

TEST_F(BrokerTest, SubscriptionsReturnAfterBrokerRestarts) {
  Inbox inbox;
  auto client = Connected(Options("h2-restart"));
  ASSERT_EQ(Text(client->Subscribe("r/t", 1, inbox.Handler("r"))), "");
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    const size_t want = inbox.All().size() + 1;
    base::Error err = broker.Restart();
    ASSERT_FALSE(err) << err.Text();
    // The broker forgot every subscription; the client renews them once it
    // is back. Publish until a message gets through.
    auto peer = Peer("h2-restart-peer");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (inbox.All().size() < want &&
           std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(peer->Publish("r/t", "back"));
      inbox.WaitFor(want, 100ms);
    }
    ASSERT_GE(inbox.All().size(), want);
    EXPECT_TRUE(client->IsConnected());
    // Publishing works on the new connection too.
    EXPECT_EQ(Text(client->Publish("r/out", 0, false, Payload("x"))), "");
  }
}

}  // namespace
}  // namespace drivlet::test
