// dv-upload's failures and removals against the real gateway: a wrong key,
// sets removed only once all of them is in the bucket, and the secret
// key in no line on any path.
#include <sys/stat.h>

#include "tests/testing/net.h"
#include "tests/upload/upload_testing.h"

namespace drivlet::test {
namespace {

class UploadSafetyTest : public GatewayTest {};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST_F(UploadSafetyTest, AWrongKeyExitsOneWithTheStorageErrorCode) {
  MakeBucket(*gw, "wrongkey");
  WriteSet(datasetDir, "set-1", 3, 1000);
  const std::string wrong = "SENTINEL-wrong-9d2e";
  RunResult r = RunUpload(*gw, UploadArgs(*gw, datasetDir, "wrongkey", {"-once"}),
                          wrong);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.Describe();
  EXPECT_NE(r.errText.find("SignatureDoesNotMatch"), std::string::npos)
      << r.errText;
  EXPECT_EQ(r.errText.find(wrong), std::string::npos) << r.errText;
  EXPECT_EQ(r.out.find(wrong), std::string::npos);
  // A missing bucket is as fatal, and as clear.
  RunResult nb = RunUpload(*gw, UploadArgs(*gw, datasetDir, "nosuch", {"-once"}));
  EXPECT_TRUE(nb.status.ExitedWith(1)) << nb.status.Describe();
  EXPECT_NE(nb.errText.find("NoSuchBucket"), std::string::npos) << nb.errText;
}

TEST_F(UploadSafetyTest, OnlySetsFullyInTheBucketAreRemoved) {
  MakeBucket(*gw, "removal");
  WriteSet(datasetDir, "done", 10, 20000);
  WriteSet(datasetDir, "open", 5, 20000, std::chrono::seconds(0));
  // Its state says it is uploaded, but the bucket has none of it; it is
  // still written to, so no run uploads it.
  WriteSet(datasetDir, "claimed", 4, 20000, std::chrono::seconds(0));
  ASSERT_TRUE(WriteFile(
      datasetDir + "/claimed/upload-state.json",
      "{\"version\":1,\"target\":\"s3://removal/fleet/car/claimed/\","
      "\"uploaded_at\":\"2027-01-01T00:00:00Z\",\"deleting\":false,"
      "\"files\":[],\"multipart\":[]}\n"));

  RunResult r = RunUpload(*gw, UploadArgs(*gw, datasetDir, "removal",
                                          {"-once", "-settle", "60",
                                           "-delete-after-upload"}));
  EXPECT_FALSE(Exists(datasetDir + "/done")) << r.errText;
  EXPECT_EQ(S3Curl(*gw, "HEAD", "/removal/fleet/car/done/manifest.json").status,
            200);
  EXPECT_TRUE(Exists(datasetDir + "/open/manifest.json"));

  // Free space is always short of this: every uploaded set would go, but
  // "claimed" is not in the bucket.
  RunResult k = RunUpload(*gw, UploadArgs(*gw, datasetDir, "removal",
                                          {"-once", "-settle", "60",
                                           "-delete-after-upload",
                                           "-keep-free-bytes",
                                           "9000000000000000000"}));
  EXPECT_TRUE(Exists(datasetDir + "/claimed/images/000004.jpg")) << k.errText;
  EXPECT_TRUE(Exists(datasetDir + "/open/images/000005.jpg"));
}

TEST_F(UploadSafetyTest, TheSecretIsInNoLineOnAnyPath) {
  MakeBucket(*gw, "secret");
  WriteSet(datasetDir, "set-1", 3, 1000);
  const std::string closed = "http://127.0.0.1:" +
                             std::to_string(FreeLoopbackPort());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string secret;
  } cases[] = {
      // The failures first: once the set is up, a run has no request to
      // make.
      {"help", {"-h"}, ""},
      {"bad option", {"-bogus"}, ""},
      {"bad value", UploadArgs(*gw, datasetDir, "secret", {"-parallel", "x"}), ""},
      {"endpoint with a password",
       UploadArgs(*gw, datasetDir, "secret",
                  {"-endpoint", "http://u:" + gw->SecretKey() + "@127.0.0.1:1"}),
       ""},
      {"no such bucket", UploadArgs(*gw, datasetDir, "nosuch", {"-once"}), ""},
      {"wrong key", UploadArgs(*gw, datasetDir, "secret", {"-once"}),
       "SENTINEL-other-1b7c"},
      {"no storage",
       UploadArgs(*gw, datasetDir, "secret",
                  {"-once", "-endpoint", closed, "-give-up", "2"}),
       ""},
      {"upload and listing",
       UploadArgs(*gw, datasetDir, "secret", {"-once"}), ""},
      {"removal", UploadArgs(*gw, datasetDir, "secret",
                             {"-once", "-delete-after-upload"}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunUpload(*gw, c.args, c.secret);
    ASSERT_FALSE(r.err) << r.err.Text();
    for (const std::string& secret : {gw->SecretKey(), c.secret}) {
      if (secret.empty()) continue;
      EXPECT_EQ(r.errText.find(secret), std::string::npos) << r.errText;
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      for (const std::string& f : FilesBelow(datasetDir)) {
        EXPECT_EQ(ReadFile(datasetDir + "/" + f).find(secret),
                  std::string::npos)
            << f;
      }
    }
  }
}

}  // namespace
}  // namespace drivlet::test
