// dv-record: reads the settings, connects to the bus, and runs the recorder
// until SIGINT or SIGTERM.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/error.h"
#include "cli/connect.h"
#include "cli/exit.h"
#include "cli/flags.h"
#include "flag/flag.h"
#include "log/levelled.h"
#include "log/plain.h"
#include "mqtt/client.h"
#include "part/recorder.h"

namespace {

using namespace drivlet;

constexpr char kDefaultClientId[] = "drivlet-record";
constexpr unsigned kQuiesceMs = 50;
constexpr int kPanicStatus = 2;

#if defined(__GLIBC__)
// Every frame allocates its decoded frame and its encoded record, 100 KiB to
// a few MiB each, and frees both a moment later. With glibc's defaults the
// freed pages go back to the kernel (the heap top is trimmed, a buffer above
// the moving mmap threshold is unmapped) and the next frame faults the same
// pages in again: a fifth of the CPU at 100 KiB. Fixed thresholds keep the
// buffers on the heap and its pages mapped, so a steady frame size reuses
// the same memory; the bounded queues bound how much that is.
//
// Above the largest frame and record, and the largest value mallopt takes
// on 64-bit builds (32-bit ones refuse it and keep their defaults).
constexpr int kMmapThreshold = 32 << 20;
// Free memory kept at the top of a heap: several times the largest record,
// so frames of changing size do not make the heap shrink and grow.
constexpr int kTrimThreshold = 256 << 20;

// Whether the user chose this malloc setting: named in GLIBC_TUNABLES
// ("name=value:name=value") or by its older variable.
bool UserSetsMalloc(std::string_view tunable, const char* env) {
  if (std::getenv(env) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr) return false;
  std::string_view rest = tunables;
  while (!rest.empty()) {
    const std::string_view item = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    if (item.substr(0, item.find('=')) == tunable) return true;
  }
  return false;
}

// Sets the malloc thresholds the frame path is measured with, where the
// user has not set them. Runs before any thread starts.
void FixMallocThresholds() {
  if (!UserSetsMalloc("glibc.malloc.mmap_threshold",
                      "MALLOC_MMAP_THRESHOLD_")) {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  }
  if (!UserSetsMalloc("glibc.malloc.trim_threshold",
                      "MALLOC_TRIM_THRESHOLD_")) {
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }
}
#else
void FixMallocThresholds() {}
#endif

// The settings. They live as long as the process: the option set keeps
// references to them.
struct Settings {
  std::string mqttBroker;
  std::string username;
  std::string password;
  std::string clientId;
  std::int64_t mqttQos = 0;
  bool mqttRetain = false;
  std::string cameraTopic;
  std::string steeringTopic;
  std::string switchRecordTopic;
  std::string recordTopic;
};

// Defines one topic option on the process's option set, its default taken
// from the environment variable env (unset and empty both mean empty).
void DefineTopic(std::string& var, const char* name, const char* env,
                 const char* help) {
  cli::SetDefaultValueFromEnv(var, env, "");
  flag::CommandLine().String(name, var, help);
}

// Fills s from the environment and the arguments. Ends the process on an
// invalid MQTT_QOS (status 2), a parse error (2) or a help request (0).
void ReadSettings(Settings& s, int argc, char** argv) {
  s.mqttQos = cli::InitIntFlag("MQTT_QOS", 0);
  s.mqttRetain = std::getenv("MQTT_RETAIN") != nullptr;
  cli::InitMqttFlags(kDefaultClientId, s.mqttBroker, s.username, s.password,
                     s.clientId, s.mqttQos, s.mqttRetain);
  DefineTopic(s.cameraTopic, "mqtt-topic-frame", "MQTT_TOPIC_CAMERA",
              "Mqtt topic that contains camera frame, use MQTT_TOPIC_CAMERA "
              "if args not set");
  DefineTopic(s.steeringTopic, "mqtt-topic-steering", "MQTT_TOPIC_STEERING",
              "Mqtt topic that contains steering raw values, use "
              "MQTT_TOPIC_STEERING if args not set");
  DefineTopic(s.switchRecordTopic, "mqtt-topic-switch-record",
              "MQTT_TOPIC_SWITCH_RECORD",
              "Mqtt topic that contain switch record state, use "
              "MQTT_TOPIC_SWITCH_RECORD if args not set");
  DefineTopic(s.recordTopic, "mqtt-topic-records", "MQTT_TOPIC_RECORDS",
              "Mqtt topic to publish record messages, use MQTT_TOPIC_RECORDS "
              "if args not set");
  flag::ParseCommandLine(argc, argv);
}

// Scoped cleanups, declared in registration order so that they run in
// reverse: the recorder stops before the client disconnects.
class DisconnectGuard {
 public:
  explicit DisconnectGuard(mqtt::Client& client) : client(client) {}
  ~DisconnectGuard() { client.Disconnect(kQuiesceMs); }
  DisconnectGuard(const DisconnectGuard&) = delete;
  DisconnectGuard& operator=(const DisconnectGuard&) = delete;

 private:
  mqtt::Client& client;
};

class StopGuard {
 public:
  explicit StopGuard(service::Part& part) : part(part) {}
  ~StopGuard() { part.Stop(); }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

 private:
  service::Part& part;
};

// Connects, builds the recorder and runs it until it is stopped. A failed
// subscription leaves by log::Panic, after both cleanups have run.
void Run(const Settings& s) {
  auto [connected, err] =
      cli::Connect(s.mqttBroker, s.username, s.password, s.clientId);
  if (err) log::Plain().Fatalf("unable to connect to mqtt bus: %v", err);
  // The client and the recorder are never freed: the signal watcher and the
  // client's network thread use them until the process ends, which the
  // watcher may bring about while this thread still runs its cleanups.
  static mqtt::Client* const client = connected.release();
  DisconnectGuard disconnect(*client);

  static part::Recorder* const r =
      part::NewRecorder(*client, s.recordTopic, s.cameraTopic, s.steeringTopic,
                        s.switchRecordTopic)
          .release();
  StopGuard stop(*r);

  cli::HandleExit(*r);
  if (base::Error startErr = r->Start()) {
    log::Plain().Fatalf("unable to start service: %v", startErr);
  }
}

// Ends the process without running static destructors: the signal watcher
// may still be stopping the recorder and writing to the logs.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  FixMallocThresholds();
  static Settings s;
  ReadSettings(s, argc, argv);
  // Counts arguments, not settings: the listing appears even when the
  // environment holds every setting, and any argument at all, even "--",
  // means "run".
  if (argc <= 1) {
    flag::PrintDefaults();
    Exit(1);
  }
  try {
    Run(s);
  } catch (const log::Panic&) {
    // Already logged; Run's cleanups have run on the way out.
    Exit(kPanicStatus);
  }
  Exit(0);
}
