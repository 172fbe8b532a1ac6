// The set fixture of the review tests.
#include "review/set_fixture.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdio>
#include <vector>

#include "dataset/naming.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::review::testing {
namespace {

std::string Time(double seconds) {
  // 2027-01-02T10:00:00Z plus seconds, to the microsecond.
  const long long micros = static_cast<long long>(seconds * 1e6 + 0.5);
  const long long s = micros / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2027-01-02T10:%02lld:%02lld.%06lldZ", s / 60,
                s % 60, micros % 1000000);
  return buf;
}

}  // namespace

std::vector<FixtureRecord> Steady(int n, double rate) {
  std::vector<FixtureRecord> out;
  for (int i = 0; i < n; ++i) {
    // A single record steers 0, because the formula would divide 0 by 0. Steady(6, 10) gives times
    // 0 to 0.5 s and steering -1, -0.6, -0.2, 0.2, 0.6, 1.
    out.push_back({static_cast<std::uint64_t>(i + 1), i / rate,
                   n > 1 ? -1 + 2.0 * i / (n - 1) : 0});
  }
  return out;
}

std::string TinyJpeg(int width, int height) {
  std::vector<unsigned char> px(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < px.size(); ++i) {
    px[i] = static_cast<unsigned char>(i * 7 % 251);
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null the encoder allocates the buffer itself, and jpeg copies it before tjFree
  // releases it. The 0 after width is the pitch: rows are packed without padding.
  tjCompress2(h, px.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420,
              80, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return jpeg;
}

std::string CatalogLine(const std::string& name, const FixtureRecord& r,
                        std::size_t imageBytes) {
  char steering[32];
  std::snprintf(steering, sizeof steering, "%.4g", r.steering);
  std::string line = "{\"index\":" + std::to_string(r.index) + ",\"image\":\"" +
                     dataset::ImagePath(r.index) +
                     "\",\"steering\":" + steering +
                     ",\"confidence\":1,\"frame_name\":\"feed\","
                     "\"frame_id\":\"frame-" +
                     std::to_string(r.index) + "\",\"created_at\":\"" +
                     Time(r.seconds) + "\",\"steering_frame_id\":\"frame-" +
                     std::to_string(r.index) + "\",\"record_set\":\"" + name +
                     "\",\"received_at\":\"" + Time(r.seconds) + "\"";
  // Without this member ReadCatalog leaves imageBytes at -1.
  if (r.withBytes) line += ",\"image_bytes\":" + std::to_string(imageBytes);
  // The newline matters: ReadCatalog ignores a last line that lacks one.
  return line + "}\n";
}

void WriteSet(const std::string& dir, const std::string& name,
              const std::vector<FixtureRecord>& records,
              const std::string& manifestTail) {
  // mkdir makes one level only, so dir must exist already and the set folder comes before its
  // images folder.
  const std::string setDir = dir + "/" + name;
  ::mkdir(setDir.c_str(), 0755);
  ::mkdir((setDir + "/images").c_str(), 0755);
  // One JPEG serves all records, so its size fits every line's image_bytes until a test replaces a
  // file.
  const std::string jpeg = TinyJpeg();
  std::string catalog;
  for (const FixtureRecord& r : records) {
    test::WriteFile(setDir + "/" + dataset::ImagePath(r.index), jpeg);
    catalog += CatalogLine(name, r, jpeg.size());
  }
  test::WriteFile(setDir + "/catalog.jsonl", catalog);
  std::string manifest =
      "{\"keys\":[\"index\"],\"count\":" + std::to_string(records.size()) +
      ",\"first_received_at\":" +
      (records.empty() ? "null" : "\"" + Time(records.front().seconds) + "\"") +
      ",\"last_received_at\":" +
      (records.empty() ? "null" : "\"" + Time(records.back().seconds) + "\"") +
      manifestTail + "}\n";
  test::WriteFile(setDir + "/manifest.json", manifest);
}

}  // namespace drivlet::review::testing
