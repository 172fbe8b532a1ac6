// The recorder on a connected bus client: records against a real broker,
// and the packets of registration and stop seen by the scripted broker.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/levelled.h"
#include "mqtt/client.h"
#include "part/recorder.h"
#include "tests/service/bus.h"
#include "tests/service/log_lines.h"
#include "tests/service/recorder_testing.h"
#include "tests/testing/broker.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/raw_client.h"
#include "tests/testing/wire.h"

namespace drivlet::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const char kClientId[] = "recorder";

std::unique_ptr<part::Recorder> TestRecorder(mqtt::Client& client) {
  return part::NewRecorder(client, "rec", "cam", "steer", "sw",
                           StampedGenerator());
}

class RecorderBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Error err = broker.Start();
    ASSERT_FALSE(err) << err.Text();
    client = ConnectedClient(broker.Uri(), kClientId);
    recorder = TestRecorder(*client);
  }

  void TearDown() override {
    if (recorder) recorder->Stop();
    if (starter.joinable()) starter.join();
  }

  // Starts the recorder on its own thread and waits until the broker has
  // taken all three subscriptions.
  void StartRecorder() {
    starter = std::thread([this] { EXPECT_FALSE(recorder->Start()); });
    ASSERT_TRUE(broker.WaitForLog(std::string(kClientId) + " 0 sw"))
        << broker.LogText();
  }

  Broker broker;
  std::unique_ptr<mqtt::Client> client;
  std::unique_ptr<part::Recorder> recorder;
  std::thread starter;
};

TEST_F(RecorderBrokerTest, RecordsFramesWithExactBytesAtQos0NotRetained) {
  RawClient tap;
  ASSERT_FALSE(tap.Connect(broker.Port(), {"tap"}));
  ASSERT_FALSE(tap.Subscribe("rec"));
  RawClient feed;
  ASSERT_FALSE(feed.Connect(broker.Port(), {"feed"}));
  // Retained, so the broker hands them over at subscription: they count
  // like fresh ones.
  ASSERT_FALSE(feed.Publish("steer", FromHex(kSteering1), true));
  ASSERT_FALSE(feed.Publish("sw", FromHex(kOn), true));
  ASSERT_TRUE(broker.WaitForLog("'sw', ... (2 bytes)"));

  StartRecorder();
  ASSERT_FALSE(feed.Publish("cam", FromHex(kFrame1)));
  ASSERT_FALSE(feed.Publish("cam", ""));
  // Recording off: this frame gives nothing, so the next record is -2.
  ASSERT_FALSE(feed.Publish("sw", FromHex(kOff)));
  ASSERT_FALSE(feed.Publish("cam", FromHex(kFrame1)));
  ASSERT_FALSE(feed.Publish("sw", FromHex(kOn)));
  ASSERT_FALSE(feed.Publish("cam", FromHex(kFrame1)));

  const char* const want[] = {kRecordF1S1Set1, kRecordEmptyFrameS1Set1,
                              kRecordF1S1Set2};
  for (const char* hex : want) {
    SCOPED_TRACE(hex);
    auto [got, err] = tap.ReadPublish();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got.topic, "rec");
    EXPECT_EQ(ToHex(got.payload), ToHex(FromHex(hex)));
    EXPECT_EQ(got.qos, 0);
  }
  // What the recorder itself sent: QoS 0 and the retain flag off (a
  // subscriber only ever sees retain off on live messages).
  EXPECT_TRUE(broker.WaitForLog(std::string("Received PUBLISH from ") +
                                kClientId + " (d0, q0, r0, m0, 'rec'"));
  EXPECT_EQ(broker.LogText().find(std::string("Received PUBLISH from ") +
                                  kClientId + " (d0, q0, r1"),
            std::string::npos);
}

TEST_F(RecorderBrokerTest, StopReleasesTheTopicsAndEndsTheConnection) {
  StartRecorder();
  LogCapture capture;
  recorder->Stop();
  starter.join();
  EXPECT_TRUE(
      broker.WaitForLog(std::string("Received UNSUBSCRIBE from ") + kClientId));
  EXPECT_TRUE(
      broker.WaitForLog(std::string("Received DISCONNECT from ") + kClientId));
  EXPECT_FALSE(client->IsConnected());
  recorder->Stop();  // as the entry point's cleanup does: nothing more
  EXPECT_THAT(capture.Lines(),
              UnorderedElementsAre("Stop record service",
                                   "level=info msg=\"Stop service\""));
}

// The packets a recorder sends, as the scripted broker sees them.
class RecorderPacketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Error err = fake.Start();
    ASSERT_FALSE(err) << err.Text();
  }

  std::vector<std::pair<std::string, uint8_t>> SubscribedFilters() {
    std::vector<std::pair<std::string, uint8_t>> filters;
    for (const ReceivedPacket& p : fake.Packets(0)) {
      if (p.Type() != kSubscribe) continue;
      auto [fields, err] = ParseSubscribe(p.bytes);
      EXPECT_FALSE(err) << err.Text();
      filters.insert(filters.end(), fields.filters.begin(),
                     fields.filters.end());
    }
    return filters;
  }

  std::vector<std::string> UnsubscribedTopics() {
    std::vector<std::string> topics;
    for (const ReceivedPacket& p : fake.Packets(0)) {
      if (p.Type() != kUnsubscribe) continue;
      auto [fields, err] = ParseUnsubscribe(p.bytes);
      EXPECT_FALSE(err) << err.Text();
      topics.insert(topics.end(), fields.topics.begin(), fields.topics.end());
    }
    return topics;
  }

  FakeBroker fake;
};

TEST_F(RecorderPacketsTest, ConcurrentStopsSendOneUnsubscribeThenDisconnect) {
  auto client = ConnectedClient(fake.Uri(), kClientId);
  auto recorder = TestRecorder(*client);
  std::thread starter([&] { EXPECT_FALSE(recorder->Start()); });
  ASSERT_TRUE(fake.WaitForPacketType(0, kSubscribe, 2));

  StopFromThreads(*recorder, 2);
  starter.join();
  ASSERT_TRUE(fake.WaitForClose(0));

  EXPECT_THAT(PacketTypes(fake, 0),
              ElementsAre("CONNECT", "SUBSCRIBE", "SUBSCRIBE", "SUBSCRIBE",
                          "UNSUBSCRIBE", "DISCONNECT"));
  EXPECT_THAT(SubscribedFilters(),
              ElementsAre(std::pair<std::string, uint8_t>{"cam", 0},
                          std::pair<std::string, uint8_t>{"steer", 0},
                          std::pair<std::string, uint8_t>{"sw", 0}));
  // The switch topic stays subscribed until the disconnect.
  EXPECT_THAT(UnsubscribedTopics(), ElementsAre("cam", "steer"));
}

TEST_F(RecorderPacketsTest, StartReturnsWhileTheTopicsAreStillBeingReleased) {
  LeaveUnsubscribeUnanswered(fake);
  CloseLaterConnections(fake);
  auto client = ConnectedClient(fake.Uri(), kClientId);
  auto recorder = TestRecorder(*client);
  std::future<base::Error> started =
      std::async(std::launch::async, [&] { return recorder->Start(); });
  ASSERT_TRUE(fake.WaitForPacketType(0, kSubscribe, 2));

  std::future<void> stopped =
      std::async(std::launch::async, [&] { recorder->Stop(); });
  // On any way out, the lost connection ends Stop's wait, so the futures
  // can be joined.
  struct CloseOnExit {
    FakeBroker& fake;
    ~CloseOnExit() { fake.Close(0); }
  } closeOnExit{fake};
  ASSERT_TRUE(fake.WaitForPacketType(0, kUnsubscribe));
  // Stop now waits for an UNSUBACK that never comes; Start is already free.
  ASSERT_EQ(started.wait_for(kDefaultWait), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);

  fake.Close(0);
  ASSERT_EQ(stopped.wait_for(kDefaultWait), std::future_status::ready);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(RecorderPacketsTest, RefusedSubscriptionPanicsAndRegistersNoMore) {
  ConnectionScript script;
  script.subackCodes["steer"] = 0x80;
  fake.SetDefaultScript(script);
  auto client = ConnectedClient(fake.Uri(), kClientId);
  auto recorder = TestRecorder(*client);

  LogCapture capture;
  bool panicked = false;
  try {
    (void)recorder->Start();
  } catch (const log::Panic& p) {
    panicked = true;
  }
  ASSERT_TRUE(panicked);
  EXPECT_THAT(capture.Lines(),
              ElementsAre("Register callback on topic cam",
                          "Register callback on topic steer",
                          "level=panic msg=\"unable to register callback to "
                          "steer:unable to register callback on topic steer: "
                          "subscription refused by broker\""));
  EXPECT_THAT(SubscribedFilters(),
              ElementsAre(std::pair<std::string, uint8_t>{"cam", 0},
                          std::pair<std::string, uint8_t>{"steer", 0}));

  // The entry point's cleanup stops the recorder on the way out.
  recorder->Stop();
  ASSERT_TRUE(fake.WaitForClose(0));
  EXPECT_THAT(UnsubscribedTopics(), ElementsAre("cam", "steer"));
  EXPECT_EQ(PacketTypes(fake, 0).back(), "DISCONNECT");
}

}  // namespace
}  // namespace drivlet::test
