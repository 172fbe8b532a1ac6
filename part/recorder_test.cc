// Tests of the recorder through its publish and registerCallBacks seams:
// recording sequences with the exact records and log lines, start and stop,
// and handlers running on several threads at once.
#include "part/recorder.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/levelled.h"
#include "mqtt/client.h"
#include "tests/service/log_lines.h"
#include "tests/service/recorder_testing.h"

namespace drivlet::part {
namespace {

using test::FromHex;
using test::kFrame1;
using test::kFrameBadUtf8;
using test::kMalformed;
using test::kOff;
using test::kOn;
using test::kRecordEmptyFrameS1Set1;
using test::kRecordF1EmptySteeringSet1;
using test::kRecordF1S1Set1;
using test::kRecordF1S1Set2;
using test::kRecordF1S2Set1;
using test::kStamp;
using test::kSteering1;
using test::kSteering2;
using test::kSteeringBadUtf8;
using test::LogCapture;
using test::StampedGenerator;
using test::StopFromThreads;
using test::ToHex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Expected log lines are compared whole, so these two constants must match the decoder's text to
// the letter. The second also ends the marshal error, because encoding rejects a bad string with
// the same words.
const char kWireError[] = "proto: cannot parse invalid wire-format data";
const char kUtf8Error[] = "string field contains invalid UTF-8";

// One call of the publish seam. For a frame sent through Deliver the received bytes have no owner,
// so once the handler has returned only payload may be read; slices may be followed only when the
// test gave the message a body.
struct Published {
  std::string topic;
  std::string payload;  // the slices joined
  base::Slices slices;
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPublish = publish;
    savedRegister = registerCallBacks;
    // The slices are joined during the call because bytes without an owner end with the frame's
    // handler. Joining needs no lock, as the payload belongs to this call; just the append to the
    // shared vector does.
    publish = [this](mqtt::Client&, const std::string& topic,
                     base::Slices payload) {
      std::string joined;
      for (const base::Slice& s : payload) joined.append(s.bytes);
      std::lock_guard<std::mutex> lock(muPublished);
      published.push_back({topic, std::move(joined), std::move(payload)});
    };
    // Counts the call and subscribes nothing, so Start goes straight on to wait for the stop
    // signal although the client is not connected.
    registerCallBacks = [this](Recorder&) { ++registerCalls; };
    recorder = NewRecorder(client, "records", "cam", "steer", "switch",
                           StampedGenerator());
  }

  void TearDown() override {
    publish = savedPublish;
    registerCallBacks = savedRegister;
  }

  void Frame(const std::string& hex) { Deliver(&Recorder::onFrame, hex); }
  void Steering(const std::string& hex) { Deliver(&Recorder::onSteering, hex); }
  void Switch(const std::string& hex) {
    Deliver(&Recorder::onSwitchRecord, hex);
  }

  // Feeds one payload to a handler as the bus client would. The topic is a dummy because the
  // handlers do not look at it, and body stays unset, so the message offers no owner for its
  // bytes.
  void Deliver(void (Recorder::*handler)(mqtt::Client&, const mqtt::Message&),
               const std::string& hex) {
    // The message only views this string, so it has to stay alive until the handler has returned.
    const std::string payload = FromHex(hex);
    mqtt::Message msg;
    msg.topic = "ignored";
    msg.payload = payload;
    (recorder.get()->*handler)(client, msg);
  }

  // Hands over what was published so far and leaves the list empty, so a second call returns just
  // the records made since the first. The move happens while the lock is still held.
  std::vector<Published> TakePublished() {
    std::lock_guard<std::mutex> lock(muPublished);
    return std::move(published);
  }

  // Never connected: requests fail with the client's own texts.
  mqtt::Client client{mqtt::ClientOptions{}};
  std::unique_ptr<Recorder> recorder;
  std::atomic<int> registerCalls{0};

 private:
  std::function<void(mqtt::Client&, const std::string&, base::Slices)>
      savedPublish;
  std::function<void(Recorder&)> savedRegister;
  std::mutex muPublished;
  std::vector<Published> published;
};

enum class Input { kSwitch, kSteering, kFrame };

// One message to deliver. An empty hex string is a valid payload of zero bytes, which protobuf
// decodes as a message with every field at its default: a switch message then reads as off.
struct Step {
  Input input;
  const char* hex;
};

TEST_F(RecorderTest, SequencesGiveTheseRecordsAndLines) {
  // Each case lists its steps, then the records and the log lines they must cause, both complete
  // and in order. In the on, off, on case the first switch-on draws number 1 and the frame is
  // recorded under it; the frame after the switch-off is dropped; the second switch-on draws
  // number 2, which the last frame carries. Steps that should have no effect are proved by the
  // absence of a record or line.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> wantRecords;  // hex
    std::vector<std::string> wantLines;
  } cases[] = {
      {"frames while off are not even decoded",
       {{Input::kSteering, kSteering1},
        {Input::kFrame, kFrame1},
        {Input::kFrame, kMalformed},
        {Input::kSwitch, kOff},
        {Input::kFrame, kMalformed}},
       {},
       {}},
      {"switch on records every frame, an empty one too",
       {{Input::kSwitch, kOn},
        {Input::kSteering, kSteering1},
        {Input::kFrame, kFrame1},
        {Input::kFrame, ""}},
       {kRecordF1S1Set1, kRecordEmptyFrameS1Set1},
       {}},
      {"a second switch-on keeps the record set",
       {{Input::kSteering, kSteering1},
        {Input::kSwitch, kOn},
        {Input::kSwitch, kOn},
        {Input::kFrame, kFrame1}},
       {kRecordF1S1Set1},
       {}},
      {"on, off, on takes the next number; frames while off are dropped",
       {{Input::kSwitch, kOn},
        {Input::kSteering, kSteering1},
        {Input::kFrame, kFrame1},
        {Input::kSwitch, kOff},
        {Input::kFrame, kFrame1},
        {Input::kSwitch, kOn},
        {Input::kFrame, kFrame1}},
       {kRecordF1S1Set1, kRecordF1S1Set2},
       {}},
      {"frames before any steering are dropped with a warning",
       {{Input::kSwitch, kOn},
        {Input::kFrame, kFrame1},
        {Input::kFrame, ""},
        {Input::kSteering, kSteering1},
        {Input::kFrame, kFrame1}},
       {kRecordF1S1Set1},
       {R"(level=warning msg="no current steeringMsg, skip frameMsg f-1")",
        R"(level=warning msg="no current steeringMsg, skip frameMsg ")"}},
      {"an empty switch payload switches off",
       {{Input::kSteering, kSteering1},
        {Input::kSwitch, kOn},
        {Input::kSwitch, ""},
        {Input::kFrame, kFrame1}},
       {},
       {}},
      {"an empty steering payload is stored and used",
       {{Input::kSwitch, kOn},
        {Input::kSteering, ""},
        {Input::kFrame, kFrame1}},
       {kRecordF1EmptySteeringSet1},
       {}},
      {"the latest steering message goes into the record",
       {{Input::kSteering, kSteering1},
        {Input::kSteering, kSteering2},
        {Input::kSwitch, kOn},
        {Input::kFrame, kFrame1}},
       {kRecordF1S2Set1},
       {}},
      {"undecodable payloads change nothing",
       {{Input::kSwitch, kMalformed},  // still off
        {Input::kSteering, kSteering1},
        {Input::kFrame, kFrame1},
        {Input::kSwitch, kOn},
        {Input::kSwitch, kMalformed},  // still on
        {Input::kSteering, kMalformed},
        {Input::kSteering, kSteeringBadUtf8},
        {Input::kFrame, kMalformed},
        {Input::kFrame, kFrameBadUtf8},
        {Input::kFrame, kFrame1}},
       {kRecordF1S1Set1},
       {std::string("level=error msg=\"unable to unmarshal protobuf "
                    "events.SwitchRecordMessage: ") +
            kWireError + "\"",
        std::string("level=error msg=\"unable to unmarshal protobuf "
                    "events.SwitchRecordMessage: ") +
            kWireError + "\"",
        std::string("level=error msg=\"unable to unmarshal protobuf "
                    "events.SteeringMessage: ") +
            kWireError + "\"",
        std::string("level=error msg=\"unable to unmarshal protobuf "
                    "events.SteeringMessage: ") +
            kUtf8Error + "\"",
        std::string("level=error msg=\"unable to unmarshal protobuf "
                    "FrameMessage: ") +
            kWireError + "\"",
        std::string("level=error msg=\"unable to unmarshal protobuf "
                    "FrameMessage: ") +
            kUtf8Error + "\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder starts switched off, without steering, and with a new generator that counts
    // from 1 again. Reusing the previous one would let its state leak in and shift the expected
    // set numbers.
    recorder = NewRecorder(client, "records", "cam", "steer", "switch",
                           StampedGenerator());
    LogCapture capture;
    for (const Step& step : c.steps) {
      switch (step.input) {
        case Input::kSwitch:
          Switch(step.hex);
          break;
        case Input::kSteering:
          Steering(step.hex);
          break;
        case Input::kFrame:
          Frame(step.hex);
          break;
      }
    }
    // An extra line fails as well as a missing one, which is how the cases with an empty list show
    // that frames received while off are not decoded.
    EXPECT_THAT(capture.Lines(), ElementsAreArray(c.wantLines));
    std::vector<std::string> got;
    for (const Published& p : TakePublished()) {
      EXPECT_EQ(p.topic, "records");
      got.push_back(ToHex(p.payload));
    }
    std::vector<std::string> want;
    for (const std::string& hex : c.wantRecords) {
      // The constants may be spaced for reading, so they go through bytes and back to get the same
      // spelling as the records they are compared with.
      want.push_back(ToHex(FromHex(hex)));
    }
    EXPECT_THAT(got, ElementsAreArray(want));
  }
}

TEST_F(RecorderTest, RecordsShareTheStoredSteeringMessage) {
  Steering(kSteering1);
  // This extra reference keeps the first message alive after onSteering swaps in another, so the
  // checks at the end of the test still read a live object.
  const std::shared_ptr<const events::SteeringMessage> stored =
      recorder->CurrentSteering();
  ASSERT_NE(stored, nullptr);
  Switch(kOn);
  Frame(kFrame1);
  Frame(kFrame1);
  // Still the same object, intact after two records borrowed it.
  EXPECT_EQ(recorder->CurrentSteering(), stored);
  // Exact comparison is fine here: 0.5 and 1.0 have exact float representations.
  EXPECT_EQ(stored->steering(), 0.5f);
  EXPECT_EQ(stored->confidence(), 1.0f);
  ASSERT_EQ(TakePublished().size(), 2u);

  // A replaced message lives on for whoever still holds it.
  Steering(kSteering2);
  EXPECT_NE(recorder->CurrentSteering(), stored);
  EXPECT_EQ(stored->steering(), 0.5f);
}

// The image goes out as a slice of the received packet, held by the
// packet's owner, and every record shares the steering field encoded once
// when the message was stored.
TEST_F(RecorderTest, RecordsCarryTheReceivedImageWithoutCopying) {
  Steering(kSteering1);
  Switch(kOn);
  // The message is built by hand instead of through Deliver because it needs a body: that shared
  // owner is what lets the image slice outlive the handler.
  const auto body = std::make_shared<const std::string>(FromHex(kFrame1));
  mqtt::Message msg;
  msg.topic = "cam";
  msg.payload = *body;
  msg.body = body;
  recorder->onFrame(client, msg);
  recorder->onFrame(client, msg);
  const std::vector<Published> got = TakePublished();
  ASSERT_EQ(got.size(), 2u);
  // The image is the last field of this frame and is two bytes long, so it is the tail of the
  // packet.
  const std::string_view image = msg.payload.substr(msg.payload.size() - 2);
  const std::string steeringField = FromHex("120a 0d0000003f 150000803f");
  // Where each record's steering slice lies in memory. Both records are still held in got, so
  // equal addresses mean shared bytes and not memory that was freed and used again.
  const char* steeringBytes[2] = {nullptr, nullptr};
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ToHex(got[r].payload), ToHex(FromHex(kRecordF1S1Set1)));
    int imageSlices = 0;
    for (const base::Slice& s : got[r].slices) {
      // The address is compared as well as the content, since a copy of the image would have equal
      // bytes at another place.
      if (s.bytes.data() == image.data() && s.bytes == image) {
        ++imageSlices;
        EXPECT_EQ(s.owner.get(), body.get());
      }
      if (s.bytes == steeringField) steeringBytes[r] = s.bytes.data();
    }
    EXPECT_EQ(imageSlices, 1) << "the image is a slice of the packet";
  }
  // Without this check two slices that were never found would compare equal as null pointers.
  ASSERT_NE(steeringBytes[0], nullptr);
  EXPECT_EQ(steeringBytes[0], steeringBytes[1]);
}

// A record whose record-set identifier is not UTF-8 does not encode: the
// marshal line shows the record, and nothing is published.
TEST_F(RecorderTest, ARecordThatDoesNotEncodeIsNotPublished) {
  // The byte 0xff never occurs in valid UTF-8, so this identifier fails the check in onFrame. The
  // frame then takes the path that decodes it fully and encodes the whole record just to get the
  // error for the log.
  struct BadIds : IdGenerator {
    std::string Next() override { return "1-\xff"; }
  };
  recorder = NewRecorder(client, "records", "cam", "steer", "switch",
                         std::make_unique<BadIds>());
  LogCapture capture;
  Steering(kSteering1);
  // The identifier is drawn and stored here without complaint; the single log line comes from the
  // frame that follows.
  Switch(kOn);
  Frame(kFrame1);
  EXPECT_TRUE(TakePublished().empty());
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "level=error msg=\"unable to marshal message "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("f-1"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(std::string(kUtf8Error) + "\""));
}

TEST_F(RecorderTest, StartReturnsSuccessOnceStopped) {
  LogCapture capture;
  std::atomic<bool> returned{false};
  // Preset to a failure, so that the success seen later must have been assigned by Start.
  base::Error startErr = base::NewError("not returned");
  std::thread starter([&] {
    startErr = recorder->Start();
    returned = true;
  });
  // This may run before the other thread has reached its wait. The signal stays given, so Start
  // returns in either order, and it still registers its callbacks once.
  recorder->Stop();
  // The join comes before startErr is read, because that variable is plain and written by the
  // other thread.
  starter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(startErr) << startErr.Text();
  EXPECT_EQ(registerCalls, 1);
  // Start's line may come before, between or after StopService's lines.
  std::vector<std::string> lines = capture.Lines();
  std::vector<std::string> plainLines;
  int stopServiceLines = 0;
  for (const std::string& l : lines) {
    if (l == "level=info msg=\"Stop service\"") {
      ++stopServiceLines;
    } else {
      // The remaining lines come from Stop on this thread alone, so their order is fixed even
      // though Start's line can fall anywhere among them.
      plainLines.push_back(l);
    }
  }
  EXPECT_EQ(stopServiceLines, 1);
  EXPECT_THAT(plainLines,
              ElementsAre("Stop record service",
                          "unable to unsubscribe service: not Connected"));
}

// Everything runs on one thread, so the order of the lines is exact: Stop releases the topics,
// Start finds the signal already given and logs its line, and the second Stop returns before it
// reaches StopService.
TEST_F(RecorderTest, StartAfterStopReturnsAtOnce) {
  LogCapture capture;
  recorder->Stop();
  EXPECT_FALSE(recorder->Start());
  recorder->Stop();  // nothing more
  EXPECT_THAT(capture.Lines(),
              ElementsAre("Stop record service",
                          "unable to unsubscribe service: not Connected",
                          "level=info msg=\"Stop service\""));
}

TEST_F(RecorderTest, FailedRegistrationPanicsAndRegistersNoLaterTopic) {
  // Brings back the real registration for this test. The client is not connected, so the first
  // subscription, on the camera topic, fails; no stop was requested, so the failure becomes a
  // panic that leaves Start before it waits.
  registerCallBacks = DefaultRegisterCallBacks;
  LogCapture capture;
  bool panicked = false;
  try {
    (void)recorder->Start();
  } catch (const log::Panic& p) {
    panicked = true;
    EXPECT_EQ(p.message,
              "unable to register callback to cam:unable to register "
              "callback on topic cam: not Connected");
  }
  EXPECT_TRUE(panicked);
  // Lines for cam alone show that the loop ended there: trying the steering or switch topic would
  // have logged its own register line.
  EXPECT_THAT(capture.Lines(),
              ElementsAre("Register callback on topic cam",
                          "level=panic msg=\"unable to register callback to "
                          "cam:unable to register callback on topic cam: not "
                          "Connected\""));
}

// Handlers on several threads while the switch flips: records stay whole,
// each carries an identifier that was handed out, and no switch-on is lost
// or counted twice.
TEST_F(RecorderTest, ConcurrentHandlersKeepRecordsConsistent) {
  // Each flip switches on twice and off once and must use up one identifier, as the second
  // switch-on finds recording already on. So 200 flips hand out numbers 1 to 200.
  constexpr int kFlips = 200;
  constexpr int kFramesPerThread = 300;
  Steering(kSteering1);
  // Keeps the steering and Enabled threads busy until the last flip is done, so they contend with
  // the switch for as long as it runs.
  std::atomic<bool> flipping{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kFlips; ++i) {
      Switch(kOn);
      Switch(kOn);
      Switch(kOff);
    }
    flipping = false;
  });
  threads.emplace_back([&] {
    while (flipping) {
      Steering(kSteering1);
      Steering(kSteering2);
    }
  });
  for (int t = 0; t < 3; ++t) {
    // How many of these frames meet an enabled recorder depends on timing, so the checks below
    // look at each published record and expect no particular count.
    threads.emplace_back([&] {
      for (int i = 0; i < kFramesPerThread; ++i) Frame(kFrame1);
    });
  }
  threads.emplace_back([&] {
    while (flipping) (void)recorder->Enabled();
  });
  for (std::thread& t : threads) t.join();

  const std::regex recordSet(std::string(kStamp) + R"(-([0-9]+))");
  for (const Published& p : TakePublished()) {
    events::RecordMessage record;
    ASSERT_TRUE(record.ParseFromString(p.payload));
    EXPECT_EQ(record.frame().id().id(), "f-1");
    EXPECT_EQ(record.frame().frame(), "ab");
    const float s = record.steering().steering();
    // The steering thread alternates between two messages, and a record must carry the value of
    // one of them.
    EXPECT_TRUE(s == 0.5f || s == -0.25f) << s;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(record.recordset(), m, recordSet))
        << record.recordset();
    const int n = std::stoi(m[1]);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, kFlips);
  }

  // The flips ended off; the next switch-on is number kFlips + 1.
  EXPECT_FALSE(recorder->Enabled());
  Switch(kOn);
  Frame(kFrame1);
  const std::vector<Published> last = TakePublished();
  ASSERT_EQ(last.size(), 1u);
  events::RecordMessage record;
  ASSERT_TRUE(record.ParseFromString(last[0].payload));
  // With 200 flips the number must be 201. A lost switch-on would make it smaller, and counting
  // the repeated ones would give 401.
  EXPECT_EQ(record.recordset(),
            std::string(kStamp) + "-" + std::to_string(kFlips + 1));
}

// Giving the signal tests and sets it in one step, so just one of the competing callers goes on to
// release the topics. The further Stop after the join must add nothing either.
TEST_F(RecorderTest, ConcurrentStopsReleaseTheTopicsOnce) {
  LogCapture capture;
  std::thread starter([&] { (void)recorder->Start(); });
  StopFromThreads(*recorder, 4);
  starter.join();
  recorder->Stop();

  // Lines are counted and not compared in sequence, because Start and the stopping threads log
  // independently.
  int stopLines = 0;
  int startLines = 0;
  for (const std::string& l : capture.Lines()) {
    if (l == "Stop record service") ++stopLines;
    if (l == "level=info msg=\"Stop service\"") ++startLines;
  }
  EXPECT_EQ(stopLines, 1);
  EXPECT_EQ(startLines, 1);
}

}  // namespace
}  // namespace drivlet::part
