// feed: publishes what a camera and a steering service would, plus the
// record switch, so that the recorder has something to record: per record
// set a switch-on, then one steering value and one frame at the given
// rate, then a switch-off. Frames are real JPEG pictures of a road that
// curves with the steering, or, with -frame-size, payloads of exactly that
// many bytes for the benchmarks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/version.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "flag/flag.h"
#include "mqtt/client.h"
#include "tools/options.h"
#include "tools/road_jpeg.h"

namespace {

using namespace drivlet;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLastWriteWait{30};
constexpr unsigned kQuiesceMs = 250;

// The smallest frame: the JPEG head and tail and the frame number.
constexpr uint64_t kMinFrameSize = 30;
// A frame and its record must fit one MQTT packet (256 MiB).
constexpr uint64_t kMaxFrameSize = 255 * 1024 * 1024;

struct Settings {
  tools::BusSettings bus;
  std::string cameraTopic;
  std::string steeringTopic;
  std::string switchTopic;
  uint64_t frameSize = 0;  // 0: pictures
  int64_t width = 320;
  int64_t height = 240;
  int64_t rate = 20;
  int64_t count = 40;
  int64_t seconds = 0;
  int64_t sets = 2;
};

// A payload shaped like a baseline JPEG: start-of-image and JFIF header,
// entropy-coded-looking filler (never 0xFF, so no stray markers), then
// end-of-image. The frame number sits in the first filler bytes so that no
// two frames are equal.
std::string SyntheticJpeg(size_t size, uint64_t frameNo) {
  static const unsigned char kHead[] = {
      0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
      0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  static const unsigned char kTail[] = {0xFF, 0xD9};
  size = std::max(size, sizeof kHead + sizeof kTail + 8);
  std::string out(size, '\0');
  std::copy(std::begin(kHead), std::end(kHead), out.begin());
  uint64_t x = frameNo * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = sizeof kHead; i < size - sizeof kTail; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x % 0xFF);
  }
  for (size_t i = 0; i < 8; ++i) {
    out[sizeof kHead + i] = static_cast<char>((frameNo >> (8 * i)) & 0x7F);
  }
  std::copy(std::begin(kTail), std::end(kTail), out.end() - sizeof kTail);
  return out;
}

void SetNow(google::protobuf::Timestamp& ts) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  ts.set_seconds(secs.count());
  ts.set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs)
          .count()));
}

std::shared_ptr<const std::string> EncodeOrDie(
    const google::protobuf::Message& msg) {
  auto [bytes, err] = events::Encode(msg);
  if (err) {
    std::fprintf(stderr, "feed: unable to encode %s: %s\n",
                 msg.GetTypeName().c_str(), err.Text().c_str());
    std::exit(1);
  }
  return std::make_shared<const std::string>(std::move(bytes));
}

class Feed {
 public:
  Feed(mqtt::Client& client, const Settings& s) : client(client), s(s) {}

  void Switch(bool on) {
    events::SwitchRecordMessage msg;
    msg.set_enabled(on);
    Send(s.switchTopic, msg);
  }

  // One steering value, then its frame: the steering is current when the
  // frame arrives because both travel on this one connection in order.
  void SteeringAndFrame(double steering) {
    ++frameNo;
    events::FrameMessage frame;
    frame.mutable_id()->set_name("feed");
    frame.mutable_id()->set_id("frame-" + std::to_string(frameNo));
    SetNow(*frame.mutable_id()->mutable_created_at());
    if (s.frameSize > 0) {
      frame.set_frame(
          SyntheticJpeg(static_cast<size_t>(s.frameSize), frameNo));
    } else {
      tools::RoadPicture picture;
      picture.width = static_cast<int>(s.width);
      picture.height = static_cast<int>(s.height);
      picture.steering = steering;
      picture.frameNo = frameNo;
      frame.set_frame(tools::RoadJpeg(picture));
    }

    events::SteeringMessage st;
    st.set_steering(static_cast<float>(steering));
    st.set_confidence(1.0f);
    *st.mutable_frame_ref() = frame.id();
    Send(s.steeringTopic, st);
    Send(s.cameraTopic, frame);
  }

  // Waits until the last request has been written; false on a failure.
  bool Flush() {
    if (!last.WaitFor(kLastWriteWait)) {
      std::fprintf(stderr, "feed: last publication not written in %llds\n",
                   static_cast<long long>(kLastWriteWait.count()));
      return false;
    }
    return !Failed();
  }

  bool Failed() {
    if (!last.Done() || !last.Error()) return false;
    std::fprintf(stderr, "feed: publish failed: %s\n",
                 last.Error().Text().c_str());
    return true;
  }

  uint64_t Frames() const { return frameNo; }

 private:
  void Send(const std::string& topic, const google::protobuf::Message& msg) {
    last = client.Publish(topic, 0, false, EncodeOrDie(msg));
  }

  mqtt::Client& client;
  const Settings& s;
  uint64_t frameNo = 0;
  mqtt::Token last = mqtt::Token::Completed();
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  flag::FlagSet& flags = flag::CommandLine();
  tools::DefineBusOptions(flags, s.bus);
  s.cameraTopic = tools::EnvOr("MQTT_TOPIC_CAMERA", "demo/camera");
  flags.String("mqtt-topic-frame", s.cameraTopic,
               "topic of camera frames, use MQTT_TOPIC_CAMERA env if arg not "
               "set");
  s.steeringTopic = tools::EnvOr("MQTT_TOPIC_STEERING", "demo/steering");
  flags.String("mqtt-topic-steering", s.steeringTopic,
               "topic of steering values, use MQTT_TOPIC_STEERING env if arg "
               "not set");
  s.switchTopic =
      tools::EnvOr("MQTT_TOPIC_SWITCH_RECORD", "demo/switch-record");
  flags.String("mqtt-topic-switch-record", s.switchTopic,
               "topic of the record switch, use MQTT_TOPIC_SWITCH_RECORD env "
               "if arg not set");
  flags.Bytes("frame-size", s.frameSize,
              "bytes per frame, JPEG-shaped filler of exactly that size (for "
              "benchmarks); 0 sends pictures of a road");
  flags.Int64("width", s.width, "picture width in pixels");
  flags.Int64("height", s.height, "picture height in pixels");
  flags.Int64("rate", s.rate, "frames per second");
  flags.Int64("count", s.count, "frames per record set");
  flags.Int64("seconds", s.seconds,
              "seconds per record set (overrides -count when not 0)");
  flags.Int64("sets", s.sets, "number of record sets");
  flags.Version(std::string("feed ") + base::kVersion);
  flag::ParseCommandLine(argc, argv);
  if (!flags.Args().empty()) {
    std::fprintf(stderr, "feed: unexpected argument %s\n",
                 base::Quote(flags.Args().front()).c_str());
    return 2;
  }
  if (s.frameSize != 0) {
    tools::CheckSize("feed", "frame-size", s.frameSize, kMinFrameSize,
                     kMaxFrameSize);
  }
  tools::CheckRange("feed", "width", s.width, 16, 8192);
  tools::CheckRange("feed", "height", s.height, 16, 8192);
  tools::CheckRange("feed", "rate", s.rate, 1, 10000);
  tools::CheckRange("feed", "count", s.count, 1, 1000000000);
  tools::CheckRange("feed", "seconds", s.seconds, 0, 1000000);
  tools::CheckRange("feed", "sets", s.sets, 1, 1000000);
  for (const std::string* topic :
       {&s.cameraTopic, &s.steeringTopic, &s.switchTopic}) {
    if (topic->empty()) {
      std::fprintf(stderr, "feed: the topic options must not be empty\n");
      return 2;
    }
  }
  if (s.seconds > 0) s.count = s.seconds * s.rate;

  const mqtt::ClientOptions opts = tools::ClientOptionsFor("feed", s.bus);
  mqtt::Client client(opts);
  if (!tools::Await(client.Connect(), tools::kConnectWait,
                    "feed: unable to connect to " +
                        tools::BrokerForDisplay(opts.broker))) {
    return 1;
  }

  Feed feed(client, s);
  const auto period = std::chrono::nanoseconds(1000000000 / s.rate);
  auto next = Clock::now();
  for (int64_t set = 1; set <= s.sets; ++set) {
    feed.Switch(true);
    for (int64_t i = 0; i < s.count; ++i) {
      // A left bend, then a right one, over each record set.
      const double steering =
          0.6 * std::sin(2 * 3.14159265358979 * double(i) / double(s.count));
      feed.SteeringAndFrame(steering);
      if (feed.Failed()) return 1;
      next += period;
      std::this_thread::sleep_until(next);  // pacing, not synchronisation
    }
    feed.Switch(false);
  }
  bool ok = feed.Flush();
  client.Disconnect(kQuiesceMs);
  if (!ok) return 1;
  const std::string what =
      s.frameSize > 0 ? std::to_string(s.frameSize) + " bytes"
                      : std::to_string(s.width) + "x" +
                            std::to_string(s.height) + " JPEG pictures";
  std::printf("feed: %llu frames of %s at %lld/s in %lld record sets\n",
              static_cast<unsigned long long>(feed.Frames()), what.c_str(),
              static_cast<long long>(s.rate), static_cast<long long>(s.sets));
  return 0;
}
