// dv-upload against the real gateway: what arrives and in which order,
// multipart files, a kill -9 mid-set and a gateway stopped mid-set.
#include <signal.h>

#include <functional>
#include <thread>

#include "tests/testing/broker.h"
#include "tests/testing/s3_gateway.h"
#include "tests/upload/upload_testing.h"

namespace drivlet::test {
namespace {

using std::chrono::seconds;

// The index of the last successful PUT of a path under prefix in the
// gateway's log, and of the first.
std::size_t LastPutAt(const std::string& log, const std::string& path) {
  // The opening quote and the closing space make the match exact, so neither a longer path nor the
  // same path with a query fits. The result is a byte offset: smaller means earlier in the log,
  // npos means no such request.
  return log.rfind("\"PUT " + path + " ");
}

// Every file of DATASET/<set> is in the bucket byte for byte.
void ExpectInBucket(const S3Gateway& gw, const std::string& datasetDir,
                    const std::string& bucket, const std::string& set) {
  // A failed ASSERT in here ends only this helper, not the test that called it.
  for (const std::string& f : FilesBelow(datasetDir + "/" + set)) {
    if (f == "upload-state.json") continue;
    SCOPED_TRACE(f);
    CurlResult r = S3Curl(gw, "GET", "/" + bucket + "/fleet/car/" + set + "/" + f);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.status, 200);
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both binary bodies on a mismatch.
    EXPECT_TRUE(r.body == ReadFile(datasetDir + "/" + set + "/" + f));
  }
}

// The tests of the suite share one gateway, and so one store and one log. Each takes a bucket name
// of its own, which keeps the counts by path from mixing.
class UploadGatewayTest : public GatewayTest {};

TEST_F(UploadGatewayTest, FinishedSetsArriveWholeWithTheManifestLastAndTheOpenOneWaits) {
  MakeBucket(*gw, "arrive");
  WriteSet(datasetDir, "set-1", 20, 50000);
  WriteSet(datasetDir, "set-2", 10, 80000);
  WriteRandomFile(datasetDir + "/set-2/thumbs/000001.jpg", 3000);
  WriteRandomFile(datasetDir + "/set-2/review.html", 2000);
  // Zero leaves the files dated at the moment of writing, well inside the 60 second settle time
  // below, while set-1 and set-2 are dated 600 seconds back.
  WriteSet(datasetDir, "set-3", 5, 1000, seconds(0));  // being written

  RunResult r = RunUpload(*gw, UploadArgs(*gw, datasetDir, "arrive",
                                          {"-once", "-settle", "60"}));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.status.ExitedWith(0)) << r.status.Describe() << r.errText;
  EXPECT_NE(r.errText.find("Waiting for set set-3 to settle"), std::string::npos)
      << r.errText;
  for (const char* set : {"set-1", "set-2"}) {
    SCOPED_TRACE(set);
    ExpectInBucket(*gw, datasetDir, "arrive", set);
    const std::string log = gw->LogText();
    const std::string base = std::string("/arrive/fleet/car/") + set + "/";
    const std::size_t manifestAt = LastPutAt(log, base + "manifest.json");
    // npos is the largest size_t, so without this check a missing manifest would let each
    // comparison below pass.
    ASSERT_NE(manifestAt, std::string::npos);
    for (const auto& [path, n] : SuccessfulPuts(*gw, base)) {
      EXPECT_EQ(n, 1) << path;
      // Not strictly less, because the manifest is itself among the paths.
      EXPECT_LE(LastPutAt(log, path), manifestAt) << path;
    }
    EXPECT_NE(ReadFile(datasetDir + "/" + set + "/upload-state.json")
                  .find("\"uploaded_at\":\"2"),
              std::string::npos);
  }
  EXPECT_TRUE(SuccessfulPuts(*gw, "/arrive/fleet/car/set-3/").empty());

  // Again: nothing is sent twice.
  const auto before = SuccessfulPuts(*gw, "/arrive/");
  RunResult again = RunUpload(*gw, UploadArgs(*gw, datasetDir, "arrive",
                                              {"-once", "-settle", "60"}));
  ASSERT_TRUE(again.status.ExitedWith(0)) << again.errText;
  EXPECT_EQ(SuccessfulPuts(*gw, "/arrive/"), before);
}

TEST_F(UploadGatewayTest, ALargeFileGoesInPartsAndArrivesWhole) {
  MakeBucket(*gw, "parts");
  WriteSet(datasetDir, "set-1", 3, 1000);
  // 12595257 bytes in parts of 5242880 make two full parts and a last one of 2109497, hence the 3
  // below.
  WriteRandomFile(datasetDir + "/set-1/images/big.bin", (12u << 20) + 12345);
  RunResult r = RunUpload(*gw, UploadArgs(*gw, datasetDir, "parts",
                                          {"-once", "-part-size", "5242880"}));
  ASSERT_TRUE(r.status.ExitedWith(0)) << r.status.Describe() << r.errText;
  ExpectInBucket(*gw, datasetDir, "parts", "set-1");
  int parts = 0;
  // The question mark picks only requests with a query, as the part uploads have; a plain PUT of
  // the file would not match.
  for (const auto& [path, n] : SuccessfulPuts(*gw, "/parts/fleet/car/set-1/images/big.bin?")) {
    EXPECT_EQ(n, 1) << path;
    parts += n;
  }
  EXPECT_EQ(parts, 3);
}

TEST_F(UploadGatewayTest, AKilledUploadResumesWithoutSendingAgainWhatIsThere) {
  MakeBucket(*gw, "resume");
  WriteSet(datasetDir, "set-1", 400, 100000);
  // 31457280 bytes are exactly six parts of 5242880, so a kill soon after the second lands in the
  // middle of the file.
  WriteRandomFile(datasetDir + "/set-1/images/big.bin", 30u << 20);
  const auto args = UploadArgs(*gw, datasetDir, "resume",
                               {"-once", "-parallel", "2", "-part-size",
                                "5242880"});
  // Killed first among the images, then among the parts of the large
  // file.
  auto killWhen = [&](const std::function<bool()>& ready) {
    Process p;
    ASSERT_FALSE(p.Start({DV_UPLOAD_PATH, args, UploadEnv(*gw)}));
    const auto deadline = std::chrono::steady_clock::now() + seconds(120);
    while (!ready() && p.Running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(p.Running()) << "finished before the kill: " << p.Stderr();
    // SIGKILL cannot be caught, so the process saves nothing on its way out: the next run has only
    // what was already on disk and in the bucket.
    ASSERT_FALSE(p.Signal(SIGKILL));
    p.Wait();
  };
  killWhen([&] { return SuccessfulPuts(*gw, "/resume/").size() >= 150; });
  killWhen([&] {
    return SuccessfulPuts(*gw, "/resume/fleet/car/set-1/images/big.bin?")
               .size() >= 2;
  });

  RunResult r = RunUpload(*gw, args);
  ASSERT_TRUE(r.status.ExitedWith(0)) << r.status.Describe() << r.errText;
  ExpectInBucket(*gw, datasetDir, "resume", "set-1");
  // The log spans both killed runs and the last one, so a count of 1 means that no run repeated a
  // request another had finished.
  for (const auto& [path, n] : SuccessfulPuts(*gw, "/resume/")) {
    EXPECT_EQ(n, 1) << path << " sent twice";
  }
  EXPECT_NE(r.errText.find("already there"), std::string::npos) << r.errText;
}

TEST_F(UploadGatewayTest, AGatewayStoppedMidSetIsWaitedForWithOneLineEachWay) {
  MakeBucket(*gw, "outage");
  WriteSet(datasetDir, "set-1", 300, 100000);
  Process p;
  ASSERT_FALSE(p.Start({DV_UPLOAD_PATH,
                        UploadArgs(*gw, datasetDir, "outage",
                                   {"-once", "-parallel", "2"}),
                        UploadEnv(*gw)}));
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  while (SuccessfulPuts(*gw, "/outage/").size() < 50 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  gw->StopGateway();
  // dv-upload has to sit out these 20 seconds without giving up. The stop comes at about 50 of 300
  // images, so that there is still work left.
  std::this_thread::sleep_for(seconds(20));
  ASSERT_TRUE(p.Running()) << p.Stderr();
  ASSERT_FALSE(gw->StartGateway());
  auto status = p.Wait(std::chrono::seconds(180));
  ASSERT_TRUE(status) << p.Stderr();
  EXPECT_TRUE(status->ExitedWith(0)) << status->Describe() << p.Stderr();
  ExpectInBucket(*gw, datasetDir, "outage", "set-1");
  // Exactly one, though two transfers may run at once and the outage lasts 20 seconds: a line for
  // each failed try would fail here.
  EXPECT_EQ(CountOf(p.Stderr(), "storage unreachable"), 1u) << p.Stderr();
  EXPECT_EQ(CountOf(p.Stderr(), "storage reachable again"), 1u) << p.Stderr();
}

}  // namespace
}  // namespace drivlet::test
