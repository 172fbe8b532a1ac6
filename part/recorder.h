// Recorder: turns camera frames into records while recording is on, and the
// module's replaceable publish and registerCallBacks operations.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/slice.h"
#include "events/events.pb.h"
#include "mqtt/client.h"
#include "part/id_generator.h"
#include "service/part.h"

namespace drivlet::part {

// A one-time event: once given it stays given, and every wait on it,
// earlier or later, returns. Safe from any thread.
class StopSignal {
 public:
  // Gives the event. Returns true if it had already been given; testing and
  // giving are one atomic step.
  bool Give() EXCLUDES(muGiven);
  // Blocks until the event is given; returns at once if it already was.
  void Wait() EXCLUDES(muGiven);
  // Whether the event has been given.
  bool Given() EXCLUDES(muGiven);

 private:
  base::Mutex muGiven;
  base::CondVar givenChanged;
  bool given GUARDED_BY(muGiven) = false;
};

// Records camera frames joined with the latest steering message and the
// current record-set identifier. Handlers run on the bus client's network
// thread, one at a time (and stay correct when run concurrently); Stop,
// CurrentSteering and Enabled on any thread. Lock order: muEnabled, then
// the generator's muCpt (inside Next); muSteeringMsg alone.
class Recorder : public service::Part {
 public:
  // client must outlive the recorder's handlers (they run on its network
  // thread until Disconnect returns); the recorder never frees it.
  Recorder(mqtt::Client& client, std::string recordTopic,
           std::string cameraTopic, std::string steeringTopic,
           std::string switchRecordTopic,
           std::unique_ptr<IdGenerator> idGenerator);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Registers the three handlers through registerCallBacks, then blocks
  // until Stop and returns success. A failed registration leaves by the
  // levelled log's panic (log::Panic), never by an error result.
  base::Error Start() override;
  // The first call gives the stop signal, then releases the camera and
  // steering topics and disconnects the client; later calls return at once.
  void Stop() override;

  // The steering message decoded last, or null before the first one.
  std::shared_ptr<const events::SteeringMessage> CurrentSteering()
      EXCLUDES(muSteeringMsg);
  // Whether recording is switched on.
  bool Enabled() EXCLUDES(muEnabled);

  // Message handlers for the camera, steering and switch-record topics. They
  // read only msg.payload, log bad input to the levelled log and return.
  void onFrame(mqtt::Client& client, const mqtt::Message& msg)
      EXCLUDES(muEnabled, muSteeringMsg);
  void onSteering(mqtt::Client& client, const mqtt::Message& msg)
      EXCLUDES(muSteeringMsg);
  void onSwitchRecord(mqtt::Client& client, const mqtt::Message& msg)
      EXCLUDES(muEnabled);

 private:
  friend void DefaultRegisterCallBacks(Recorder& r);

  mqtt::Client& client;  // borrowed; lives until the process ends
  const std::string recordTopic;
  const std::string cameraTopic;
  const std::string steeringTopic;
  const std::string switchRecordTopic;

  base::Mutex muSteeringMsg;
  // Never modified once stored: records share it without copying.
  std::shared_ptr<const events::SteeringMessage> currentSteering
      GUARDED_BY(muSteeringMsg);
  // The record's steering field of currentSteering, encoded once when it
  // is stored and shared by every record's gather list.
  std::shared_ptr<const std::string> currentSteeringField
      GUARDED_BY(muSteeringMsg);

  // Handlers run one at a time, so a plain lock costs no more than a
  // readers' lock would.
  base::Mutex muEnabled;
  bool enabled GUARDED_BY(muEnabled) = false;
  const std::unique_ptr<IdGenerator> idGenerator PT_GUARDED_BY(muEnabled);
  std::string recordSet GUARDED_BY(muEnabled);
  // The record's record-set field of recordSet, encoded once per set.
  std::shared_ptr<const std::string> recordSetField GUARDED_BY(muEnabled);

  StopSignal cancel;
};

// A recorder with a DateBasedGenerator stamped now. Causes no bus traffic.
std::unique_ptr<Recorder> NewRecorder(mqtt::Client& client,
                                      std::string recordTopic,
                                      std::string cameraTopic,
                                      std::string steeringTopic,
                                      std::string switchRecordTopic);
// The same with the given generator, for tests.
std::unique_ptr<Recorder> NewRecorder(mqtt::Client& client,
                                      std::string recordTopic,
                                      std::string cameraTopic,
                                      std::string steeringTopic,
                                      std::string switchRecordTopic,
                                      std::unique_ptr<IdGenerator> idGenerator);

// Replaceable module-wide operations; the recorder always calls through
// them, so a replacement made before Start applies to every recorder.
//
// publish hands payload to client on topic (default: QoS 0, not retained,
// token dropped). payload is the encoded record as a gather list whose
// slices share the received frame's bytes and the stored steering field;
// the client holds their owners until written. A slice with a null owner
// (the received bytes, when the client gave no owner) is valid only until
// the frame's handler returns.
extern std::function<void(mqtt::Client& client, const std::string& topic,
                          base::Slices payload)>
    publish;
// registerCallBacks subscribes the recorder's three input topics (default:
// camera, steering, switch-record, each through RegisterCallback; a failure
// is logged at level panic, which throws log::Panic).
extern std::function<void(Recorder& r)> registerCallBacks;

// The default registerCallBacks.
void DefaultRegisterCallBacks(Recorder& r);

}  // namespace drivlet::part
