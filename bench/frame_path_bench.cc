// Micro-benchmarks of a frame's way through the recorder without a network:
// decode, build the record, encode it, and the whole handler with the
// publish step handed to a sink that drops the record (a null client).
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "events/codec.h"
#include "events/events.pb.h"
#include "mqtt/client.h"
#include "part/id_generator.h"
#include "part/recorder.h"

namespace {

using namespace drivlet;

constexpr int64_t kKiB = 1024;
const int64_t kSizes[] = {1 * kKiB, 100 * kKiB, 200 * kKiB, 2048 * kKiB};

std::string FramePayload(int64_t size) {
  events::FrameMessage frame;
  frame.mutable_id()->set_name("camera");
  frame.mutable_id()->set_id("00000042:0000017f3c2a9b10");
  frame.mutable_id()->mutable_created_at()->set_seconds(1767139200);
  std::string bytes(static_cast<size_t>(size), '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  frame.set_frame(std::move(bytes));
  return frame.SerializeAsString();
}

events::SteeringMessage Steering() {
  events::SteeringMessage s;
  s.set_steering(0.25f);
  s.set_confidence(0.9f);
  s.mutable_frame_ref()->set_name("camera");
  s.mutable_frame_ref()->set_id("00000041:0000017f3c2a9b00");
  return s;
}

void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
}

void BM_DecodeFrame(benchmark::State& state) {
  const std::string payload = FramePayload(state.range(0));
  for (auto _ : state) {
    auto [frame, err] = events::DecodeAs<events::FrameMessage>(payload);
    benchmark::DoNotOptimize(frame);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeFrame)->Apply(SizeArgs);

// Building moves the decoded frame into the record; only the small steering
// message is copied.
void BM_BuildRecord(benchmark::State& state) {
  const std::string payload = FramePayload(state.range(0));
  const events::SteeringMessage steering = Steering();
  auto [frame, err] = events::DecodeAs<events::FrameMessage>(payload);
  if (err) state.SkipWithError(err.Text().c_str());
  events::RecordMessage record;
  for (auto _ : state) {
    record.set_allocated_frame(frame.release());
    *record.mutable_steering() = steering;
    record.set_recordset("202612310625-1");
    benchmark::DoNotOptimize(record);
    frame.reset(record.release_frame());
  }
}
BENCHMARK(BM_BuildRecord)->Apply(SizeArgs);

void BM_EncodeRecord(benchmark::State& state) {
  events::RecordMessage record;
  if (!record.mutable_frame()->ParseFromString(FramePayload(state.range(0)))) {
    state.SkipWithError("frame does not parse");
  }
  *record.mutable_steering() = Steering();
  record.set_recordset("202612310625-1");
  for (auto _ : state) {
    auto [bytes, err] = events::Encode(record);
    benchmark::DoNotOptimize(bytes);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(record.ByteSizeLong()));
}
BENCHMARK(BM_EncodeRecord)->Apply(SizeArgs);

// The recorder's frame handler, recording on or off, with the records
// handed to a sink instead of a connected client.
class FramePath {
 public:
  explicit FramePath(bool recording) {
    savedPublish = part::publish;
    part::publish = [this](mqtt::Client&, const std::string&,
                           base::Slices p) { published += base::TotalSize(p); };
    mqtt::ClientOptions options;
    options.broker = "tcp://127.0.0.1:9";
    options.clientId = "bench";
    options.autoReconnect = false;
    client = std::make_unique<mqtt::Client>(options);
    recorder = part::NewRecorder(*client, "bench/records", "bench/camera",
                                 "bench/steering", "bench/switch");
    std::string steering = Steering().SerializeAsString();
    recorder->onSteering(*client, mqtt::Message{"bench/steering", steering});
    std::string on = recording ? std::string("\x08\x01", 2) : std::string();
    recorder->onSwitchRecord(*client, mqtt::Message{"bench/switch", on});
  }
  ~FramePath() { part::publish = savedPublish; }

  void Frame(const std::string& payload) {
    recorder->onFrame(*client, mqtt::Message{"bench/camera", payload});
  }

  uint64_t published = 0;

 private:
  decltype(part::publish) savedPublish;
  std::unique_ptr<mqtt::Client> client;
  std::unique_ptr<part::Recorder> recorder;
};

void BM_OnFrameRecording(benchmark::State& state) {
  const std::string payload = FramePayload(state.range(0));
  FramePath path(true);
  for (auto _ : state) path.Frame(payload);
  if (path.published == 0) state.SkipWithError("no record was published");
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_OnFrameRecording)->Apply(SizeArgs);

void BM_OnFrameRecordingOff(benchmark::State& state) {
  const std::string payload = FramePayload(state.range(0));
  FramePath path(false);
  for (auto _ : state) path.Frame(payload);
  if (path.published != 0) state.SkipWithError("a record was published");
}
BENCHMARK(BM_OnFrameRecordingOff)->Arg(100 * kKiB);

}  // namespace

BENCHMARK_MAIN();
