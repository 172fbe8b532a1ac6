// Bad payloads on every input topic, sent as fast as the bus takes them
// between good frames: each bad one gives exactly one error line, leaves
// the recording state and the stored steering alone, and every good frame
// is still recorded, in order.
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/recorder_run.h"
#include "tests/testing/broker.h"
#include "tests/testing/process.h"

namespace drivlet::test {
namespace {

using std::chrono::seconds;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Payloads that no decoder of the schema can accept for the message type
// with a string field at utf8Tag (0 for none), a field whose value is not
// valid UTF-8.
std::vector<std::string> BadPayloads(int utf8Tag) {
  std::vector<std::string> bad;
  std::string frame = FramePayload("cut", 2048);
  bad.push_back(frame.substr(0, frame.size() - 100));  // cut in the image
  bad.push_back(Bytes({0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 'x'}));
  bad.push_back(Bytes({0x0f, 0x01}));  // wire type 7
  if (utf8Tag) bad.push_back(Bytes({utf8Tag, 0x04, 0x0a, 0x02, 0xc3, 0x28}));
  bad.push_back(Bytes({0x0b, 0x01}));  // group never ended
  std::mt19937 random(7);
  for (size_t size : {16u, 300u, 2u << 20}) {
    // Field number 0 first: random bytes that surely do not decode.
    std::string r(size, '\0');
    for (size_t i = 1; i < size; ++i) r[i] = static_cast<char>(random());
    bad.push_back(r);
  }
  return bad;
}

size_t ErrorLines(const std::string& log, const std::string& what) {
  return CountOf(
      log, "level=error msg=\"unable to unmarshal protobuf " + what + ": ");
}

TEST(BadPayloadTest, EachGivesOneLineAndGoodFramesAreStillRecorded) {
  Broker broker;
  ASSERT_FALSE(broker.Start()) << broker.LogText();
  Process recorder;
  ASSERT_FALSE(recorder.Start(DvRecordOptions(broker.Uri())));
  ASSERT_TRUE(
      broker.WaitForLogCount(std::string("\t") + kSwitchTopic + " (QoS 0)", 1))
      << recorder.Stderr();
  BusPeers peers(broker.Port());
  ASSERT_FALSE(peers.Connect());
  ASSERT_FALSE(peers.Publish(kSteeringTopic, SteeringPayload(0.25f)));
  ASSERT_FALSE(peers.Publish(kSwitchTopic, SwitchPayload(true)));
  auto first = peers.FeedUntilRecord("warm-up");
  ASSERT_TRUE(first) << recorder.Stderr();

  // The frame's id and the steering's frame_ref hold a FrameRef, whose
  // name is a string; the switch has no string field.
  const std::vector<std::string> badFrame = BadPayloads(0x0a);
  const std::vector<std::string> badSteering = BadPayloads(0x1a);
  const std::vector<std::string> badSwitch = BadPayloads(0);
  const int rounds = 60;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_FALSE(peers.Publish(kCameraTopic, badFrame[i % badFrame.size()]));
    ASSERT_FALSE(
        peers.Publish(kSteeringTopic, badSteering[i % badSteering.size()]));
    ASSERT_FALSE(peers.Publish(kSwitchTopic, badSwitch[i % badSwitch.size()]));
    ASSERT_FALSE(
        peers.Publish(kCameraTopic, FramePayload("good-" + std::to_string(i))));
  }
  ASSERT_FALSE(peers.Publish(kCameraTopic, FramePayload("last")));

  // Records of the warm-up frames may still be on their way; skip them.
  int good = 0;
  for (;;) {
    auto [record, err] = peers.NextRecord(seconds(30));
    ASSERT_FALSE(err) << "records stopped after " << good << " good frames\n"
                      << recorder.Stderr().substr(0, 4000);
    const std::string& id = record.frame().id().id();
    if (id.rfind("warm-up", 0) == 0) continue;
    if (id == "last") break;
    ASSERT_EQ(id, "good-" + std::to_string(good));
    EXPECT_EQ(record.recordset(), first->recordset());
    EXPECT_EQ(record.steering().steering(), 0.25f);
    ++good;
  }
  EXPECT_EQ(good, rounds);

  // Delivery is ordered, so every bad payload was handled before the last
  // frame; its line is in the pipe, maybe not read yet.
  recorder.WaitForStderrWhere([&](const std::string& log) {
    return ErrorLines(log, "FrameMessage") >= rounds &&
           ErrorLines(log, "events.SteeringMessage") >= rounds &&
           ErrorLines(log, "events.SwitchRecordMessage") >= rounds;
  });
  const std::string log = recorder.Stderr();
  EXPECT_EQ(ErrorLines(log, "FrameMessage"), size_t{rounds});
  EXPECT_EQ(ErrorLines(log, "events.SteeringMessage"), size_t{rounds});
  EXPECT_EQ(ErrorLines(log, "events.SwitchRecordMessage"), size_t{rounds});

  ASSERT_FALSE(recorder.Signal(SIGTERM));
  auto status = recorder.Wait(seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ExitedWith(0)) << status->Describe();
}

}  // namespace
}  // namespace drivlet::test
