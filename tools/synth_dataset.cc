// synth-dataset: writes record sets as the dataset writer lays them out
// (images, catalog with image sizes, manifest with runs and gaps) from
// road pictures, without a broker: the review's browser test and
// benchmark start from it.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "dataset/json.h"
#include "dataset/naming.h"
#include "flag/flag.h"
#include "tools/options.h"
#include "tools/road_jpeg.h"

namespace {

using namespace drivlet;

// The initial values double as the flag defaults, since main binds each flag to its field. They
// give 60 records at 20 per second, thus 3 seconds of driving in one run without a gap.
struct Settings {
  std::string dir;
  std::string name = "synth";
  std::int64_t count = 60;
  std::int64_t rate = 20;
  std::int64_t width = 320;
  std::int64_t height = 240;
  std::int64_t quality = 85;
  std::int64_t grain = 6;
  std::int64_t gapAfter = 0;  // 0: none
  // Has an effect only when gapAfter is above 0.
  std::int64_t gapMs = 1500;
  std::int64_t runAt = 0;  // a second run from this index; 0: one run
  std::int64_t threads = 0;
};

// Returns true only if every byte was written and the close succeeded. fclose stands before ok in
// the last expression so that the file is closed after a short write too; buffered data may reach
// the disk only then, so its result counts as well.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string Time(double seconds) {
  std::string out;
  const double whole = std::floor(seconds);
  dataset::AppendRfc3339(out, 1798884000 + static_cast<std::int64_t>(whole),
                         static_cast<std::int32_t>((seconds - whole) * 1e9));
  return out;
}

}  // namespace

// Works in stages that depend on each other: steering and times for all records first, then the
// images on several threads, then the catalog, which needs the image sizes, and the manifest last.
// Exit status 2 means unusable options found here, 1 a failed write.
int main(int argc, char** argv) {
  Settings s;
  flag::FlagSet& flags = flag::CommandLine();
  flags.String("dir", s.dir, "dataset folder to write the set into");
  flags.String("name", s.name, "record set name");
  flags.Int64("count", s.count, "records");
  flags.Int64("rate", s.rate, "records per second");
  flags.Int64("width", s.width, "picture width");
  flags.Int64("height", s.height, "picture height");
  flags.Int64("quality", s.quality, "JPEG quality");
  flags.Int64("grain", s.grain, "picture noise; more gives larger files");
  flags.Int64("gap-after", s.gapAfter, "a gap after this index (0: none)");
  flags.Int64("gap-ms", s.gapMs, "length of the gap");
  flags.Int64("run-at", s.runAt, "a second run from this index (0: none)");
  flags.Int64("threads", s.threads, "encoding threads (0: all processors)");
  flags.Version(std::string("synth-dataset ") + base::kVersion);
  flag::ParseCommandLine(argc, argv);
  // The name becomes a folder and goes into the catalog's JSON without escaping, so it is checked
  // before either use.
  if (s.dir.empty() || !dataset::IsSafeName(s.name)) {
    std::fprintf(stderr, "synth-dataset: want -dir and a safe -name\n");
    return 2;
  }
  // Later code relies on these bounds: a count of at least 1 makes seconds[0] and seconds[n - 1]
  // exist, and a rate of at least 1 keeps the divisions by it defined.
  tools::CheckRange("synth-dataset", "count", s.count, 1, 10000000);
  tools::CheckRange("synth-dataset", "rate", s.rate, 1, 1000);
  tools::CheckRange("synth-dataset", "width", s.width, 16, 8192);
  tools::CheckRange("synth-dataset", "height", s.height, 16, 8192);
  // The folders are made from the outside in, and one that exists already is no obstacle. The
  // results of mkdir are not looked at; a folder that could not be made shows up as a failed image
  // write below.
  const std::string setDir = s.dir + "/" + s.name;
  ::mkdir(s.dir.c_str(), 0755);
  ::mkdir(setDir.c_str(), 0755);
  ::mkdir((setDir + "/" + dataset::kImagesDir).c_str(), 0755);

  const auto n = static_cast<std::size_t>(s.count);
  std::vector<double> steering(n), seconds(n);
  // Sized before the threads start and not resized afterwards, so each worker can store into its
  // own element without a lock.
  std::vector<std::size_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One full sine wave over the set, whatever its length: with 60 records the steering peaks at
    // 0.6 at i = 15 and at -0.6 at i = 45.
    steering[i] = 0.6 * std::sin(2 * 3.14159265358979 * double(i) / double(n));
    // i counts from 0 and record indexes from 1, so i >= gapAfter starts with the record after the
    // gap. One regular interval is taken off because i / rate holds it already: at rate 20 with a
    // gap of 1500 ms after record 30, that record is at 1.45 s and the next at 1.5 + 1.45 = 2.95
    // s, exactly 1.5 s later.
    seconds[i] = double(i) / double(s.rate) +
                 (s.gapAfter > 0 && i >= std::size_t(s.gapAfter)
                      ? double(s.gapMs) / 1000 - 1.0 / double(s.rate)
                      : 0);
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // fetch_add hands each index to one thread only, so no picture is made twice. Each thread ends
    // when it draws an index of n or more.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      tools::RoadPicture p;
      p.width = int(s.width);
      p.height = int(s.height);
      p.quality = int(s.quality);
      p.grain = int(s.grain);
      p.steering = steering[i];
      p.frameNo = i + 1;
      const std::string jpeg = tools::RoadJpeg(p);
      bytes[i] = jpeg.size();
      if (jpeg.empty() ||
          !WriteFile(setDir + "/" + dataset::ImagePath(i + 1), jpeg)) {
        // The other pictures are still attempted; main looks at the flag once all threads have
        // ended.
        failed = true;
      }
    }
  };
  // hardware_concurrency may return 0 when the number is unknown, hence the minimum of one thread.
  unsigned threads = s.threads > 0
                         ? unsigned(s.threads)
                         : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  // After the joins the sizes in bytes are complete and visible to this thread, which the catalog
  // depends on.
  for (std::thread& t : pool) t.join();
  if (failed) {
    std::fprintf(stderr, "synth-dataset: unable to write the images\n");
    return 1;
  }

  std::string catalog;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string t = Time(seconds[i]);
    // One JSON object per line. Index, image path and frame id all use i + 1, the same number
    // under which the worker saved the picture.
    catalog += "{\"index\":" + std::to_string(i + 1) + ",\"image\":\"" +
               dataset::ImagePath(i + 1) + "\",\"steering\":";
    dataset::AppendJsonFloat(catalog, float(steering[i]));
    // Frame and steering share one id and both timestamps are the same.
    catalog +=
        ",\"confidence\":1,\"frame_name\":\"synth\",\"frame_id\":"
        "\"frame-" +
        std::to_string(i + 1) + "\",\"created_at\":\"" + t +
        "\",\"steering_frame_id\":\"frame-" + std::to_string(i + 1) +
        "\",\"record_set\":\"" + s.name + "\",\"received_at\":\"" + t +
        "\",\"image_bytes\":" + std::to_string(bytes[i]) + "}\n";
    total += bytes[i];
  }
  std::string runs = "[{\"first_index\":1,\"last_index\":" +
                     std::to_string(s.runAt > 1 ? s.runAt - 1 : s.count) +
                     ",\"first_received_at\":\"" + Time(seconds[0]) +
                     "\",\"last_received_at\":\"" +
                     Time(seconds[(s.runAt > 1 ? s.runAt - 1 : s.count) - 1]) +
                     "\",\"reason\":\"first record\"}";
  if (s.runAt > 1 && s.runAt <= s.count) {
    // With 60 records and runAt 31, this run covers 31..60 and starts at seconds[30].
    runs += ",{\"first_index\":" + std::to_string(s.runAt) +
            ",\"last_index\":" + std::to_string(s.count) +
            ",\"first_received_at\":\"" + Time(seconds[s.runAt - 1]) +
            "\",\"last_received_at\":\"" + Time(seconds[n - 1]) +
            "\",\"reason\":\"reconnection\"}";
  }
  runs += "]";
  // A gap needs a record after it: with gapAfter equal to the count no time was shifted above, so
  // the manifest must not list one.
  const bool gap = s.gapAfter > 0 && s.gapAfter < s.count;
  const std::string gapMs = std::to_string(s.gapMs);
  // The gap fields follow gap together: either count 1 with its length and index, or count 0,
  // nulls and an empty list. The refused counts and steering ages are constants, as nothing is
  // received or measured here.
  const std::string manifest =
      "{\"keys\":[\"index\",\"image\",\"steering\",\"confidence\","
      "\"frame_name\",\"frame_id\",\"created_at\",\"steering_frame_id\","
      "\"record_set\",\"received_at\",\"image_bytes\"],\"count\":" +
      std::to_string(n) + ",\"first_received_at\":\"" + Time(seconds[0]) +
      "\",\"last_received_at\":\"" + Time(seconds[n - 1]) +
      "\",\"runs\":" + runs +
      ",\"refused\":{\"undecodable\":0,\"unsafe_name\":0,\"below_floor\":0,"
      "\"write_failed\":0},\"gaps\":{\"count\":" +
      (gap ? "1" : "0") + ",\"longest_ms\":" + (gap ? gapMs : "null") +
      ",\"longest_after_index\":" +
      (gap ? std::to_string(s.gapAfter) : "null") + ",\"list\":[" +
      (gap ? "{\"after_index\":" + std::to_string(s.gapAfter) +
                 ",\"ms\":" + gapMs + "}"
           : "") +
      "]},\"steering_age_ms\":{\"p50\":1,\"p99\":2,\"max\":3},"
      "\"outages\":[]}\n";
  // Written after the images, so a run that fails on those leaves no new catalog; if the catalog
  // fails, the manifest is not attempted.
  if (!WriteFile(setDir + "/catalog.jsonl", catalog) ||
      !WriteFile(setDir + "/manifest.json", manifest)) {
    std::fprintf(stderr, "synth-dataset: unable to write the catalog\n");
    return 1;
  }
  std::printf("synth-dataset: %s: %zu records, %llu image bytes\n",
              setDir.c_str(), n, static_cast<unsigned long long>(total));
  return 0;
}
