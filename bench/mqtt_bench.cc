// Micro-benchmarks of the bus client's pure pieces on the frame path: the
// PUBLISH header written before every record, the reader's parsing of a
// received PUBLISH, and the topic matching that routes it to a handler.
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "mqtt/packet.h"
#include "mqtt/topic.h"

namespace {

using namespace drivlet;

constexpr int64_t kKiB = 1024;

void BM_EncodePublishHeader(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::string header =
        mqtt::EncodePublishHeader("car/records", 0, false, false, 0, size);
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_EncodePublishHeader)->Arg(100)->Arg(100 * kKiB)->Arg(2048 * kKiB);

// The payload follows the header in the same buffer, as the reader sees a
// packet it has read whole.
void BM_ParsePublish(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string packet =
      mqtt::EncodePublishHeader("car/camera", 0, false, false, 0, size);
  packet.append(size, '\x5A');
  constexpr size_t kMax = 256u * 1024 * 1024;
  for (auto _ : state) {
    mqtt::FixedHeaderParse fh = mqtt::ParseFixedHeader(packet, kMax);
    if (!fh.complete || fh.err) {
      state.SkipWithError("fixed header does not parse");
      break;
    }
    auto [pub, err] = mqtt::DecodePublish(
        fh.header.flags, std::string_view(packet).substr(
                             fh.header.size, fh.header.remainingLength));
    benchmark::DoNotOptimize(pub);
    if (err) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_ParsePublish)->Arg(100 * kKiB)->Arg(2048 * kKiB);

void BM_TopicMatches(benchmark::State& state) {
  static const struct {
    const char* filter;
    const char* topic;
  } kCases[] = {
      {"car/camera", "car/camera"},
      {"car/+/camera", "car/front/camera"},
      {"car/#", "car/front/camera/raw"},
      {"car/steering", "car/camera"},
      {"+/+/+/+", "$SYS/broker/load/bytes"},
  };
  const auto& c = kCases[state.range(0)];
  state.SetLabel(std::string(c.filter) + " ~ " + c.topic);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mqtt::TopicMatches(c.filter, c.topic));
  }
}
BENCHMARK(BM_TopicMatches)->DenseRange(0, 4);

// The network thread's routing: the three input filters tried in turn, as
// many as a frame on the last one meets.
void BM_RouteAmongThree(benchmark::State& state) {
  const std::string_view filters[] = {"car/switch", "car/steering",
                                      "$share/rec/car/camera"};
  for (auto _ : state) {
    int hit = -1;
    for (int i = 0; i < 3 && hit < 0; ++i) {
      if (mqtt::TopicMatches(mqtt::RouteFilter(filters[i]), "car/camera")) {
        hit = i;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_RouteAmongThree);

}  // namespace

BENCHMARK_MAIN();
