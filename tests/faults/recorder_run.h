// RecorderRun: the built dv-record as a child process against one broker
// port, with a frame feed and a records tap speaking raw MQTT beside it.
// Payloads are made with the generated message code, not the service's
// codec, so a fault in the codec cannot hide itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "events/events.pb.h"
#include "tests/testing/process.h"
#include "tests/testing/raw_client.h"

namespace drivlet::test {

// The four topics every run uses.
inline constexpr char kCameraTopic[] = "car/camera";
inline constexpr char kSteeringTopic[] = "car/steering";
inline constexpr char kSwitchTopic[] = "car/record";
inline constexpr char kRecordsTopic[] = "car/records";

// The dv-record under test: $DV_RECORD, else the one built with the tests.
std::string DvRecordPath();

// Options that run dv-record against broker with the four topics and the
// given extra arguments. The environment holds only the sanitizer settings
// of the test's own environment and extraEnv, so no MQTT_ variable leaks in.
ProcessOptions DvRecordOptions(const std::string& broker,
                               const std::vector<std::string>& extraArgs = {},
                               const std::vector<std::string>& extraEnv = {});

// Encoded payloads.
std::string FramePayload(const std::string& id, size_t imageBytes = 1024);
std::string SteeringPayload(float steering, float confidence = 1.0f);
std::string SwitchPayload(bool enabled);

// The resident set size of a process in KiB, 0 if it cannot be read.
long ResidentKiB(pid_t pid);

// A feed (publisher) and a tap (subscriber of the records topic) on one
// broker port. Not thread-safe.
class BusPeers {
 public:
  explicit BusPeers(int port) : port(port) {}

  // Connects both; the tap subscribes the records topic. Retries until
  // timeout, so it also serves right after a broker restart.
  base::Error Connect(std::chrono::milliseconds timeout = kDefaultWait);
  base::Error Publish(const std::string& topic, const std::string& payload);
  // Publishes frames (ids prefix-0, prefix-1, ...) until a record arrives
  // on the tap, at most timeout; the record, or nothing.
  std::optional<events::RecordMessage> FeedUntilRecord(
      const std::string& prefix,
      std::chrono::milliseconds timeout = kDefaultWait);
  // The next record on the tap.
  base::Result<events::RecordMessage> NextRecord(
      std::chrono::milliseconds timeout = kDefaultWait);

 private:
  int port;
  RawClient feed;
  RawClient tap;
};

}  // namespace drivlet::test
