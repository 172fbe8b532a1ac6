// RegisterCallback and StopService on a connected bus client: against a
// real broker, and against the scripted broker for the exact packets.
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "service/service.h"
#include "tests/service/bus.h"
#include "tests/service/log_lines.h"
#include "tests/testing/broker.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/raw_client.h"
#include "tests/testing/wire.h"

namespace drivlet::test {
namespace {

using ::testing::ElementsAre;

// Runs service::RegisterCallback and service::StopService over real sockets and checks the error
// text, the log lines and the packets they cause. The RegisterCallback tests use a mosquitto
// process, whose log and deliveries show that a subscription took effect. The StopService tests
// use FakeBroker, which records the packets it receives and can hold back the UNSUBACK. Its
// scripts are set before the client connects, and a stop that has to wait runs on a second thread
// while the test drives the broker.
const char kClientId[] = "service";

TEST(RegisterCallbackBrokerTest, SubscribesOrGivesTheClientsReason) {
  Broker broker;
  base::Error err = broker.Start();
  ASSERT_FALSE(err) << err.Text();
  auto client = ConnectedClient(broker.Uri(), kClientId);

  const struct {
    const char* topic;
    const char* wantErr;  // empty: success
  } cases[] = {
      {"car/camera", ""},
      {"car/+/steering", ""},
      // The topic is empty, so the space stands right before the colon.
      {"",
       "unable to register callback on topic : invalid Topic; empty "
       "string"},
      {"a/#/b",
       "unable to register callback on topic a/#/b: invalid Topic; "
       "multi-level wildcard must be last level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    LogCapture capture;
    err = service::RegisterCallback(*client, c.topic,
                                    [](mqtt::Client&, const mqtt::Message&) {});
    EXPECT_EQ(err.Text(), c.wantErr);
    // The line is expected for the rejected topics too, so it has to be logged whatever the
    // outcome of the subscription.
    EXPECT_THAT(
        capture.Lines(),
        ElementsAre(std::string("Register callback on topic ") + c.topic));
    if (!err) {
      // Mosquitto logs a requested filter with its QoS, so this also pins the requested QoS to 0.
      EXPECT_TRUE(broker.WaitForLog(std::string("\t") + c.topic + " (QoS 0)"))
          << broker.LogText();
    }
  }
  client->Disconnect(50);
}

TEST(RegisterCallbackBrokerTest, HandlerRunsOnTheDeliveryThread) {
  Broker broker;
  base::Error err = broker.Start();
  ASSERT_FALSE(err) << err.Text();
  auto client = ConnectedClient(broker.Uri(), kClientId);

  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> payloads;
  std::thread::id handlerThread;
  // The handler writes to locals of this test through references, so mu guards them and the client
  // is disconnected before they go out of scope.
  err = service::RegisterCallback(*client, "car/camera",
                                  [&](mqtt::Client&, const mqtt::Message& m) {
                                    std::lock_guard<std::mutex> lock(mu);
                                    payloads.emplace_back(m.payload);
                                    handlerThread = std::this_thread::get_id();
                                    arrived.notify_all();
                                  });
  ASSERT_FALSE(err) << err.Text();

  RawClient feed;
  // The feed needs a client id of its own: a broker drops the older connection when a second
  // client arrives with the same id.
  ASSERT_FALSE(feed.Connect(broker.Port(), {"feed"}));
  ASSERT_FALSE(feed.Publish("car/camera", "one"));
  ASSERT_FALSE(feed.Publish("car/camera", "two"));
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(arrived.wait_for(lock, kDefaultWait,
                               [&] { return payloads.size() == 2; }));
  EXPECT_THAT(payloads, ElementsAre("one", "two"));
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  // Released first, so that a handler still running can finish instead of blocking on mu during
  // the disconnect.
  lock.unlock();
  client->Disconnect(50);
}

class StopServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Error err = fake.Start();
    ASSERT_FALSE(err) << err.Text();
  }

  // Stops the service on its own thread, so that the test can act on the
  // broker while the stop waits for the UNSUBACK.
  static std::future<void> StopInBackground(
      mqtt::Client& client,
      std::chrono::milliseconds ackWait = service::kUnsubscribeAckWait) {
    // launch::async forces a thread: a deferred task would not start before get, and wait_for
    // would report deferred instead of ready. The client is held by reference and must outlive the
    // future.
    return std::async(std::launch::async, [&client, ackWait] {
      service::StopService("record", client, {"a", "b"}, ackWait);
    });
  }

  FakeBroker fake;
};

TEST_F(StopServiceTest, OneUnsubscribeInOrderThenDisconnect) {
  auto client = ConnectedClient(fake.Uri(), kClientId);
  {
    LogCapture capture;
    service::StopService("record", *client, {"a", "b"});
    EXPECT_THAT(capture.Lines(), ElementsAre("Stop record service"));
  }
  // A closed connection records nothing more, so the packet list read below is final.
  ASSERT_TRUE(fake.WaitForClose(0));
  EXPECT_THAT(PacketTypes(fake, 0),
              ElementsAre("CONNECT", "UNSUBSCRIBE", "DISCONNECT"));
  auto unsubscribe = fake.WaitForPacketType(0, kUnsubscribe);
  ASSERT_TRUE(unsubscribe);
  auto [fields, err] = ParseUnsubscribe(unsubscribe->bytes);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(fields.topics, ElementsAre("a", "b"));

  // Already disconnected: the failure is logged and nothing is sent.
  const size_t sent = fake.Packets(0).size();
  {
    LogCapture capture;
    service::StopService("record", *client, {"a", "b"});
    EXPECT_THAT(capture.Lines(),
                ElementsAre("Stop record service",
                            "unable to unsubscribe service: not Connected"));
  }
  // Connection 0 is closed, so a new packet could only go out on a new connection; hence the
  // connection count is checked as well.
  EXPECT_EQ(fake.Packets(0).size(), sent);
  EXPECT_EQ(fake.ConnectionCount(), 1u);
}

TEST_F(StopServiceTest, LostConnectionEndsTheWaitForTheUnsuback) {
  // A connection copies its script when it is accepted, so this has to come before the client
  // connects.
  LeaveUnsubscribeUnanswered(fake);
  // A reconnection must not be answered either: the broker is gone.
  CloseLaterConnections(fake);
  auto client = ConnectedClient(fake.Uri(), kClientId);

  LogCapture capture;
  std::future<void> stopped = StopInBackground(*client);
  // The close must fall inside the wait for the UNSUBACK. Closing earlier could let the stop find
  // the client already disconnected, which gives the other error, "not Connected".
  ASSERT_TRUE(fake.WaitForPacketType(0, kUnsubscribe));
  fake.Close(0);
  EXPECT_EQ(stopped.wait_for(kDefaultWait), std::future_status::ready);
  // Waits for the stop to end even if the expectation above failed, so the log is complete before
  // it is read.
  stopped.get();
  EXPECT_THAT(capture.Lines(),
              ElementsAre("Stop record service",
                          "unable to unsubscribe service: connection lost "
                          "before Unsubscribe completed"));
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(StopServiceTest, UnansweredUnsubscribeDoesNotHoldTheStop) {
  LeaveUnsubscribeUnanswered(fake);
  auto client = ConnectedClient(fake.Uri(), kClientId);

  LogCapture capture;
  std::future<void> stopped =
      StopInBackground(*client, std::chrono::milliseconds(200));
  EXPECT_EQ(stopped.wait_for(kDefaultWait), std::future_status::ready);
  stopped.get();
  // The text is the same as for a connection lost to the broker, although here the wait ran out
  // and the client itself sent DISCONNECT.
  EXPECT_THAT(capture.Lines(),
              ElementsAre("Stop record service",
                          "unable to unsubscribe service: connection lost "
                          "before Unsubscribe completed"));
  EXPECT_FALSE(client->IsConnected());
  ASSERT_TRUE(fake.WaitForClose(0));
  EXPECT_THAT(PacketTypes(fake, 0),
              ElementsAre("CONNECT", "UNSUBSCRIBE", "DISCONNECT"));
}

}  // namespace
}  // namespace drivlet::test
