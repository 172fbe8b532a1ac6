// Micro-benchmarks of a frame's way through the recorder without a network:
// the frame view and the record's gather list against the library's decode
// and the record encoder they replace, and the whole handler with the
// publish step handed to a sink (a null client). A counting allocator and
// the sink show that the image is not copied: the bytes allocated per frame
// stay at a few hundred whatever the image's size, and the image published
// is the received buffer itself.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "events/codec.h"
#include "events/events.pb.h"
#include "events/record.h"
#include "mqtt/client.h"
#include "part/id_generator.h"
#include "part/recorder.h"

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocatedBytes{0};

}  // namespace

// Every allocation of the process is counted; the cases read the counters
// around their loops. The compiler sees the free of a pointer from new once
// both are ours, and takes it for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// Allocations per iteration between construction and Report.
class AllocationCount {
 public:
  AllocationCount() : count(allocations.load()), bytes(allocatedBytes.load()) {}
  void Report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs"] =
        static_cast<double>(allocations.load() - count) / n;
    state.counters["alloc_bytes"] =
        static_cast<double>(allocatedBytes.load() - bytes) / n;
  }

 private:
  uint64_t count;
  uint64_t bytes;
};

// The library's decode of the frame: the image is copied into the message.
void BM_LibraryDecodeFrame(benchmark::State& state) {
  const std::string payload = FramePayload(state.range(0));
  const AllocationCount counted;
  for (auto _ : state) {
    events::FrameMessage frame;
    if (!frame.ParseFromString(payload)) state.SkipWithError("no parse");
    benchmark::DoNotOptimize(frame);
  }
  counted.Report(state);
}
BENCHMARK(BM_LibraryDecodeFrame)->Apply(SizeArgs);

// The record encoded the old way, from a decoded frame: a second copy.
void BM_LibraryEncodeRecord(benchmark::State& state) {
  events::RecordMessage record;
  if (!record.mutable_frame()->ParseFromString(FramePayload(state.range(0)))) {
    state.SkipWithError("frame does not parse");
  }
  *record.mutable_steering() = Steering();
  record.set_recordset("202612310625-1");
  const AllocationCount counted;
  for (auto _ : state) {
    auto [bytes, err] = events::Encode(record);
    benchmark::DoNotOptimize(bytes);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  counted.Report(state);
}
BENCHMARK(BM_LibraryEncodeRecord)->Apply(SizeArgs);

// The frame view: the checks and the parts, nothing of the image copied.
void BM_FrameView(benchmark::State& state) {
  const std::string payload = FramePayload(state.range(0));
  const AllocationCount counted;
  for (auto _ : state) {
    events::FrameView view;
    if (events::DecodeFrameView(payload, view)) state.SkipWithError("bad");
    benchmark::DoNotOptimize(view);
  }
  counted.Report(state);
}
BENCHMARK(BM_FrameView)->Apply(SizeArgs);

// The view and the record's gather list around the received image.
void BM_ViewAndGatherList(benchmark::State& state) {
  const auto payload =
      std::make_shared<const std::string>(FramePayload(state.range(0)));
  std::string encoding;
  events::SteeringMessage steering;
  if (events::Decode(Steering().SerializeAsString(), steering, &encoding)) {
    state.SkipWithError("steering does not decode");
  }
  const auto steeringField = std::make_shared<const std::string>(
      events::RecordSteeringField(encoding));
  const auto setField = std::make_shared<const std::string>(
      events::RecordSetField("202612310625-1"));
  const AllocationCount counted;
  for (auto _ : state) {
    events::FrameView view;
    if (events::DecodeFrameView(*payload, view)) state.SkipWithError("bad");
    base::Slices record =
        events::RecordSlices(view, payload, steeringField, setField);
    benchmark::DoNotOptimize(record);
  }
  counted.Report(state);
}
BENCHMARK(BM_ViewAndGatherList)->Apply(SizeArgs);

// The recorder's frame handler, recording on or off, with the records
// handed to a sink instead of a connected client. The received payload
// comes with its owner, as the bus client hands it over.
class FramePath {
 public:
  FramePath(bool recording, std::string payloadBytes)
      : payload(std::make_shared<const std::string>(std::move(payloadBytes))) {
    savedPublish = part::publish;
    part::publish = [this](mqtt::Client&, const std::string&, base::Slices p) {
      published += base::TotalSize(p);
      // The image is the one slice as long as the received buffer's bulk.
      for (const base::Slice& s : p) {
        if (s.bytes.size() * 2 < payload->size()) continue;
        const bool inPlace = s.bytes.data() >= payload->data() &&
                             s.bytes.data() + s.bytes.size() <=
                                 payload->data() + payload->size();
        (inPlace ? imagesInPlace : imagesCopied) += 1;
      }
    };
    mqtt::ClientOptions options;
    options.broker = "tcp://127.0.0.1:9";
    options.clientId = "bench";
    options.autoReconnect = false;
    client = std::make_unique<mqtt::Client>(options);
    recorder = part::NewRecorder(*client, "bench/records", "bench/camera",
                                 "bench/steering", "bench/switch");
    Deliver(&part::Recorder::onSteering, Steering().SerializeAsString());
    Deliver(&part::Recorder::onSwitchRecord,
            recording ? std::string("\x08\x01", 2) : std::string());
  }
  ~FramePath() { part::publish = savedPublish; }

  void Frame() {
    mqtt::Message msg;
    msg.topic = "bench/camera";
    msg.payload = *payload;
    msg.body = payload;
    recorder->onFrame(*client, msg);
  }

  const std::shared_ptr<const std::string> payload;
  uint64_t published = 0;
  uint64_t imagesInPlace = 0;
  uint64_t imagesCopied = 0;

 private:
  void Deliver(void (part::Recorder::*handler)(mqtt::Client&,
                                               const mqtt::Message&),
               const std::string& bytes) {
    mqtt::Message msg;
    msg.payload = bytes;
    (recorder.get()->*handler)(*client, msg);
  }

  decltype(part::publish) savedPublish;
  std::unique_ptr<mqtt::Client> client;
  std::unique_ptr<part::Recorder> recorder;
};

void BM_OnFrameRecording(benchmark::State& state) {
  FramePath path(true, FramePayload(state.range(0)));
  const AllocationCount counted;
  for (auto _ : state) path.Frame();
  counted.Report(state);
  if (path.published == 0) state.SkipWithError("no record was published");
  if (path.imagesCopied != 0 ||
      path.imagesInPlace != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("the image was copied");
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(path.payload->size()));
}
BENCHMARK(BM_OnFrameRecording)->Apply(SizeArgs);

void BM_OnFrameRecordingOff(benchmark::State& state) {
  FramePath path(false, FramePayload(state.range(0)));
  const AllocationCount counted;
  for (auto _ : state) path.Frame();
  counted.Report(state);
  if (path.published != 0) state.SkipWithError("a record was published");
}
BENCHMARK(BM_OnFrameRecordingOff)->Arg(100 * kKiB);

}  // namespace

BENCHMARK_MAIN();
