/*
 * Prepares the command line, environment and payloads of a dv-record child and exchanges messages
 * with it through two raw MQTT connections. Frames go out on feed, and the records made from them
 * come back on tap. BusPeers::Connect has to succeed before the other BusPeers methods are used,
 * since they work on the connections it opens. Failures are returned as errors or empty results,
 * which leaves the assertions to the tests.
 */
#include "tests/faults/recorder_run.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace drivlet::test {
namespace {

using Clock = std::chrono::steady_clock;

// A connect to a broker that is still coming up is tried again after this.
constexpr std::chrono::milliseconds kRetryPause{100};
// How long one frame waits for its record before the next is sent.
constexpr std::chrono::milliseconds kRecordWait{250};

}  // namespace

std::string DvRecordPath() {
  const char* env = std::getenv("DV_RECORD");
  // An empty DV_RECORD counts as unset.
  if (env && *env) return env;
  return DRIVLET_DV_RECORD;
}

ProcessOptions DvRecordOptions(const std::string& broker,
                               const std::vector<std::string>& extraArgs,
                               const std::vector<std::string>& extraEnv) {
  ProcessOptions o;
  o.program = DvRecordPath();
  o.args = {"-mqtt-broker",
            broker,
            "-mqtt-topic-frame",
            kCameraTopic,
            "-mqtt-topic-steering",
            kSteeringTopic,
            "-mqtt-topic-switch-record",
            kSwitchTopic,
            "-mqtt-topic-records",
            kRecordsTopic};
  o.args.insert(o.args.end(), extraArgs.begin(), extraArgs.end());
  // TZ is passed on besides the sanitizer settings. A variable that is unset here stays unset in
  // the child instead of becoming empty.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                           "LSAN_OPTIONS", "TZ"}) {
    const char* v = std::getenv(name);
    if (v) o.env.push_back(std::string(name) + "=" + v);
  }
  o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
  return o;
}

std::string FramePayload(const std::string& id, size_t imageBytes) {
  events::FrameMessage m;
  m.mutable_id()->set_name("camera");
  m.mutable_id()->set_id(id);
  m.mutable_id()->mutable_created_at()->set_seconds(1700000000);
  std::string image(imageBytes, '\0');
  for (size_t i = 0; i < image.size(); ++i) {
    // A fixed pattern, cut to the low 8 bits: bytes 0, 1 and 2 are 7, 38 and 69, and byte 9 is 286
    // - 256 = 30. As 31 is odd, all 256 values occur before it repeats.
    image[i] = static_cast<char>(i * 31 + 7);
  }
  m.set_frame(image);
  return m.SerializeAsString();
}

std::string SteeringPayload(float steering, float confidence) {
  events::SteeringMessage m;
  m.set_steering(steering);
  m.set_confidence(confidence);
  return m.SerializeAsString();
}

std::string SwitchPayload(bool enabled) {
  events::SwitchRecordMessage m;
  m.set_enabled(enabled);
  return m.SerializeAsString();
}

long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the six characters of the label; the extraction then passes over blanks and stops
      // before the unit, so "VmRSS:  1234 kB" gives 1234.
      std::istringstream in(line.substr(6));
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}

base::Error BusPeers::Connect(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // keepAlive 0: the peers send no pings and the broker never drops them
  // for being quiet.
  ConnectOptions feedOptions{"fault-feed"};
  feedOptions.keepAlive = 0;
  // The two client ids must differ: a broker closes the older connection when a second one arrives
  // with the same id.
  ConnectOptions tapOptions{"fault-tap"};
  tapOptions.keepAlive = 0;
  base::Error err;
  for (;;) {
    // Each step runs only if those before it succeeded, and any failure repeats all three. The
    // deadline is checked after an attempt, so at least one is made and the last may overrun the
    // timeout.
    err = feed.Connect(port, feedOptions, std::chrono::seconds(2));
    if (!err) err = tap.Connect(port, tapOptions, std::chrono::seconds(2));
    if (!err) err = tap.Subscribe(kRecordsTopic);
    if (!err) return {};
    if (Clock::now() >= deadline) return err;
    // The broker is still coming up: nothing to wait on but time.
    std::this_thread::sleep_for(kRetryPause);
  }
}

base::Error BusPeers::Publish(const std::string& topic,
                              const std::string& payload) {
  return feed.Publish(topic, payload);
}

std::optional<events::RecordMessage> BusPeers::FeedUntilRecord(
    const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Frames sent while the recorder is away are lost, so new ones are sent until one gets through.
  // The record returned may belong to an earlier frame than the last one sent, and records of
  // later frames may still reach the tap afterwards.
  for (int i = 0; Clock::now() < deadline; ++i) {
    if (feed.Publish(kCameraTopic,
                     FramePayload(prefix + "-" + std::to_string(i)))) {
      return std::nullopt;
    }
    auto [record, err] = NextRecord(kRecordWait);
    // A time-out and a record that does not parse are treated alike: the next frame is sent.
    if (!err) return record;
  }
  return std::nullopt;
}

base::Result<events::RecordMessage> BusPeers::NextRecord(
    std::chrono::milliseconds timeout) {
  auto [publish, err] = tap.ReadPublish(timeout);
  if (err) return {{}, err};
  events::RecordMessage record;
  if (!record.ParseFromString(publish.payload)) {
    return {{}, base::NewError("record does not parse")};
  }
  return {record, {}};
}

}  // namespace drivlet::test
