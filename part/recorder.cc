// Recorder: the three message handlers, Start/Stop and the default seams.
#include "part/recorder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "events/codec.h"
#include "events/record.h"
#include "log/levelled.h"
#include "service/service.h"

namespace drivlet::part {

namespace {

constexpr uint8_t kRecordQos = 0;
constexpr bool kRecordRetained = false;
const char kServiceName[] = "record";

// A record that owns the frame but borrows the stored steering message
// instead of copying it, and gives it back on every way out, so a record
// never frees or changes the stored message.
class RecordWithSharedSteering {
 public:
  RecordWithSharedSteering(std::unique_ptr<events::FrameMessage> frame,
                           const events::SteeringMessage& steering,
                           std::string recordSet) {
    record.set_recordset(std::move(recordSet));
    record.set_allocated_frame(frame.release());
    // Encoding only reads the message (its cached size is atomic), so
    // concurrent records may share it.
    record.unsafe_arena_set_allocated_steering(
        const_cast<events::SteeringMessage*>(&steering));
  }
  ~RecordWithSharedSteering() { record.unsafe_arena_release_steering(); }
  RecordWithSharedSteering(const RecordWithSharedSteering&) = delete;
  RecordWithSharedSteering& operator=(const RecordWithSharedSteering&) = delete;

  const events::RecordMessage& Get() const { return record; }

 private:
  events::RecordMessage record;
};

}  // namespace

bool StopSignal::Give() {
  {
    base::MutexLock lock(muGiven);
    if (given) return true;
    given = true;
  }
  givenChanged.NotifyAll();
  return false;
}

void StopSignal::Wait() {
  base::MutexLock lock(muGiven);
  while (!given) givenChanged.Wait(muGiven);
}

bool StopSignal::Given() {
  base::MutexLock lock(muGiven);
  return given;
}

Recorder::Recorder(mqtt::Client& client, std::string recordTopic,
                   std::string cameraTopic, std::string steeringTopic,
                   std::string switchRecordTopic,
                   std::unique_ptr<IdGenerator> idGenerator)
    : client(client),
      recordTopic(std::move(recordTopic)),
      cameraTopic(std::move(cameraTopic)),
      steeringTopic(std::move(steeringTopic)),
      switchRecordTopic(std::move(switchRecordTopic)),
      idGenerator(std::move(idGenerator)) {}

base::Error Recorder::Start() {
  registerCallBacks(*this);
  cancel.Wait();
  log::Levelled().Infof("Stop service");
  return {};
}

void Recorder::Stop() {
  // The signal goes first so that a waiting Start can return while the
  // topics are being released.
  if (cancel.Give()) return;
  service::StopService(kServiceName, client, {cameraTopic, steeringTopic});
}

std::shared_ptr<const events::SteeringMessage> Recorder::CurrentSteering() {
  base::MutexLock lock(muSteeringMsg);
  return currentSteering;
}

bool Recorder::Enabled() {
  base::MutexLock lock(muEnabled);
  return enabled;
}

void Recorder::onFrame(mqtt::Client&, const mqtt::Message& msg) {
  bool on = false;
  std::string set;
  std::shared_ptr<const std::string> setField;
  {
    base::MutexLock lock(muEnabled);
    on = enabled;
    if (on) {
      set = recordSet;
      setField = recordSetField;
    }
  }
  if (!on) return;  // frames are the bulk: not even decoded while off

  events::FrameView frame;
  if (base::Error err = events::DecodeFrameView(msg.payload, frame)) {
    log::Levelled().Errorf("unable to unmarshal protobuf FrameMessage: %v",
                           err);
    return;
  }
  std::shared_ptr<const events::SteeringMessage> steering;
  std::shared_ptr<const std::string> steeringField;
  {
    base::MutexLock lock(muSteeringMsg);
    steering = currentSteering;
    steeringField = currentSteeringField;
  }
  if (!steering) {
    log::Levelled().Warningf("no current steeringMsg, skip frameMsg %v",
                             events::FrameRefId(frame));
    return;
  }
  if (!base::ValidUtf8(set)) {
    // Only a generator of another kind could get here; the encoder of the
    // whole record then gives the error and the message for the line.
    auto [decoded, decodeErr] =
        events::DecodeAs<events::FrameMessage>(msg.payload);
    if (decodeErr) return;
    const RecordWithSharedSteering record(std::move(decoded), *steering,
                                          std::move(set));
    auto [bytes, encodeErr] = events::Encode(record.Get());
    log::Levelled().Errorf("unable to marshal message %v: %v", record.Get(),
                           encodeErr);
    return;
  }
  // The record is the received image framed by a few bytes: the image's
  // slice keeps the received packet alive until the record is written.
  publish(client, recordTopic,
          events::RecordSlices(frame, msg.body, std::move(steeringField),
                               std::move(setField)));
}

void Recorder::onSteering(mqtt::Client&, const mqtt::Message& msg) {
  auto steering = std::make_unique<events::SteeringMessage>();
  std::string encoding;
  if (base::Error err = events::Decode(msg.payload, *steering, &encoding)) {
    log::Levelled().Errorf("unable to unmarshal protobuf %T: %v",
                           events::SteeringMessage::default_instance(), err);
    return;
  }
  std::shared_ptr<const events::SteeringMessage> stored(std::move(steering));
  std::shared_ptr<const std::string> field =
      std::make_shared<const std::string>(
          events::RecordSteeringField(encoding));
  {
    base::MutexLock lock(muSteeringMsg);
    currentSteering.swap(stored);
    currentSteeringField.swap(field);
  }
  // The previous message, if no record holds it any more, is freed here,
  // outside the lock.
}

void Recorder::onSwitchRecord(mqtt::Client&, const mqtt::Message& msg) {
  auto [sw, err] = events::DecodeAs<events::SwitchRecordMessage>(msg.payload);
  if (err) {
    log::Levelled().Errorf("unable to unmarshal protobuf %T: %v",
                           events::SwitchRecordMessage::default_instance(),
                           err);
    return;
  }
  base::MutexLock lock(muEnabled);
  if (!enabled && sw->enabled()) {
    recordSet = idGenerator->Next();
    recordSetField =
        std::make_shared<const std::string>(events::RecordSetField(recordSet));
  }
  enabled = sw->enabled();
}

std::unique_ptr<Recorder> NewRecorder(mqtt::Client& client,
                                      std::string recordTopic,
                                      std::string cameraTopic,
                                      std::string steeringTopic,
                                      std::string switchRecordTopic) {
  return NewRecorder(client, std::move(recordTopic), std::move(cameraTopic),
                     std::move(steeringTopic), std::move(switchRecordTopic),
                     NewDateBasedGenerator());
}

std::unique_ptr<Recorder> NewRecorder(
    mqtt::Client& client, std::string recordTopic, std::string cameraTopic,
    std::string steeringTopic, std::string switchRecordTopic,
    std::unique_ptr<IdGenerator> idGenerator) {
  return std::make_unique<Recorder>(
      client, std::move(recordTopic), std::move(cameraTopic),
      std::move(steeringTopic), std::move(switchRecordTopic),
      std::move(idGenerator));
}

void DefaultRegisterCallBacks(Recorder& r) {
  using Handler = void (Recorder::*)(mqtt::Client&, const mqtt::Message&);
  const std::pair<const std::string&, Handler> pairs[] = {
      {r.cameraTopic, &Recorder::onFrame},
      {r.steeringTopic, &Recorder::onSteering},
      {r.switchRecordTopic, &Recorder::onSwitchRecord},
  };
  for (const auto& [topic, handler] : pairs) {
    base::Error err = service::RegisterCallback(
        r.client, topic,
        [&r, handler = handler](mqtt::Client& c, const mqtt::Message& m) {
          (r.*handler)(c, m);
        });
    // A Stop during start-up disconnects the client, which fails the
    // pending subscription: that is the requested stop, not a failed start.
    if (err && r.cancel.Given()) return;
    // Throws log::Panic: start-up is abandoned, later topics stay
    // unregistered, and the entry point's cleanups run on the way out.
    if (err) {
      log::Levelled().Panicf("unable to register callback to %v:%v", topic,
                             err);
    }
  }
}

std::function<void(mqtt::Client&, const std::string&, base::Slices)> publish =
    [](mqtt::Client& client, const std::string& topic, base::Slices payload) {
      // The network thread never waits for the outcome: a record the
      // client cannot send is lost, and recording goes on.
      client.Publish(topic, kRecordQos, kRecordRetained, std::move(payload));
    };

std::function<void(Recorder&)> registerCallBacks = DefaultRegisterCallBacks;

}  // namespace drivlet::part
