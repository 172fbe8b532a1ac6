/*
 * Builds record sets on disk, runs dv-upload on them and reads back from the gateway's log what
 * was sent. A test makes a bucket and a set, hands the result of UploadArgs to RunUpload, which
 * adds the keys through the environment, and then checks SuccessfulPuts. The gateway is static and
 * shared by the tests of a suite, while each test gets a dataset folder of its own. The files'
 * dates matter as well as their bytes, as the tests use them to make a set look finished or still
 * being written.
 */
#include "tests/upload/upload_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "dataset/naming.h"

namespace drivlet::test {
namespace {

void Date(const std::string& path, std::chrono::seconds age) {
  // With zero the file keeps the time of its writing.
  if (age.count() == 0) return;
  const auto t = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      t.time_since_epoch())
                      .count();
  timespec ts[2];
  // Splits into whole seconds and the rest: 1500000000 ns gives 1 and 500000000.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Makes the folders above path, not path itself: "/a/b/c.jpg" gives "/a" and "/a/b". The search
// starts at 1 to pass over the leading slash, and the result of mkdir is ignored because a folder
// may be there already.
void MakeDirs(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

void Below(const std::string& root, const std::string& rel,
           std::vector<std::string>& out) {
  DIR* d = ::opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // An entry can vanish between readdir and stat; it is then left out.
    if (::stat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Below(root, r, out);
    } else {
      out.push_back(r);
    }
  }
  ::closedir(d);
}

}  // namespace

void WriteRandomFile(const std::string& path, std::size_t n,
                     std::chrono::seconds age) {
  // One generator with a fixed seed serves the whole process: files differ from each other, yet
  // the same order of calls gives the same bytes in each run.
  static std::mt19937_64 rng(42);
  MakeDirs(path);
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    // The last step copies only what is left: 12345 bytes take 1544 steps, the last of one byte.
    std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  ASSERT_TRUE(WriteFile(path, bytes)) << path;
  // Writing sets the time to now, so the dating has to come after it.
  Date(path, age);
}

void WriteSet(const std::string& datasetDir, const std::string& set,
              int count, std::size_t imageBytes, std::chrono::seconds age) {
  const std::string dir = datasetDir + "/" + set;
  std::string catalog;
  for (int i = 1; i <= count; ++i) {
    const std::string image = dataset::ImagePath(static_cast<std::uint64_t>(i));
    WriteRandomFile(dir + "/" + image, imageBytes, age);
    catalog += "{\"index\":" + std::to_string(i) + ",\"image\":\"" + image +
               "\",\"steering\":0.5,\"confidence\":1,\"frame_name\":\"feed\","
               "\"frame_id\":\"frame-" + std::to_string(i) +
               "\",\"created_at\":\"2027-01-02T10:00:00Z\","
               "\"steering_frame_id\":\"frame-" + std::to_string(i) +
               "\",\"record_set\":\"" + set +
               "\",\"received_at\":\"2027-01-02T10:00:00Z\",\"image_bytes\":" +
               std::to_string(imageBytes) + "}\n";
  }
  ASSERT_TRUE(WriteFile(dir + "/catalog.jsonl", catalog));
  ASSERT_TRUE(WriteFile(
      dir + "/manifest.json",
      "{\"keys\":[\"index\",\"image\",\"steering\",\"confidence\","
      "\"frame_name\",\"frame_id\",\"created_at\",\"steering_frame_id\","
      "\"record_set\",\"received_at\",\"image_bytes\"],\"count\":" +
          std::to_string(count) +
          ",\"first_received_at\":\"2027-01-02T10:00:00Z\","
          "\"last_received_at\":\"2027-01-02T10:00:00Z\"}\n"));
  Date(dir + "/catalog.jsonl", age);
  Date(dir + "/manifest.json", age);
}

std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  Below(dir, "", out);
  // readdir gives no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> UploadArgs(const S3Gateway& gw,
                                    const std::string& datasetDir,
                                    const std::string& bucket,
                                    std::vector<std::string> extra) {
  std::vector<std::string> args = {"-dataset-dir", datasetDir, "-endpoint",
                                   gw.Endpoint(),  "-bucket",    bucket,
                                   "-vehicle",     "car",        "-prefix",
                                   "fleet",        "-settle",    "5"};
  // At the end, so that extra can name an option again, as "-settle 60" after the "-settle 5"
  // above; tests rely on the later one winning.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> UploadEnv(const S3Gateway& gw,
                                   const std::string& secret) {
  return ChildEnv({"AWS_ACCESS_KEY_ID=" + gw.AccessKey(),
                   "AWS_SECRET_ACCESS_KEY=" +
                       (secret.empty() ? gw.SecretKey() : secret)});
}

RunResult RunUpload(const S3Gateway& gw, std::vector<std::string> args,
                    const std::string& secret) {
  return RunProgram({DV_UPLOAD_PATH, std::move(args), UploadEnv(gw, secret)},
                    std::chrono::seconds(300));
}

std::map<std::string, int> SuccessfulPuts(const S3Gateway& gw,
                                          const std::string& prefix) {
  std::map<std::string, int> puts;
  const std::string log = gw.LogText();
  const std::string needle = "\"PUT " + prefix;
  for (std::size_t at = log.find(needle); at != std::string::npos;
       at = log.find(needle, at + 1)) {
    // Skips five characters: the quote, PUT and the space. In "PUT /b/x?n=1 HTTP/1.1" 200 the path
    // then runs to the next space, query included, and the status follows the closing quote.
    const std::size_t pathAt = at + 5;
    const std::size_t end = log.find(' ', pathAt);
    const std::size_t status = log.find("\" ", end);
    // The log may be read while the gateway is writing it, so a last line cut short ends the
    // count.
    if (end == std::string::npos || status == std::string::npos) break;
    if (log.compare(status + 2, 3, "200") == 0) {
      ++puts[log.substr(pathAt, end - pathAt)];
    }
  }
  return puts;
}

void MakeBucket(const S3Gateway& gw, const std::string& bucket) {
  CurlResult r = S3Curl(gw, "PUT", "/" + bucket);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.status, 200) << r.body;
}

S3Gateway* GatewayTest::gw = nullptr;

void GatewayTest::SetUpTestSuite() {
  S3GatewayOptions o;
  // Every line dv-upload writes is searched for it.
  o.secretKey = "SENTINEL-s3cr3t-7f3a";
  gw = new S3Gateway(o);
  if (auto err = gw->Start()) {
    delete gw;
    // Null makes SetUp fail with a message and turns the delete in TearDownTestSuite into a no-op.
    gw = nullptr;
    GTEST_FAIL() << "the gateway did not start: " << err.Text();
  }
}

void GatewayTest::TearDownTestSuite() {
  delete gw;
  gw = nullptr;
}

void GatewayTest::SetUp() {
  ASSERT_NE(gw, nullptr) << "no gateway";
  datasetDir = dir.File("dataset");
  ::mkdir(datasetDir.c_str(), 0755);
}

}  // namespace drivlet::test
