// Support of the dv-upload tests: generated record sets, runs of the
// built dv-upload against the gateway, and reading the gateway's log.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testing/process.h"
#include "tests/testing/s3_gateway.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::test {

// Writes DATASET/<set>/ with count images of imageBytes random bytes, a
// catalog line each and a manifest, all dated age ago (zero: now).
void WriteSet(const std::string& datasetDir, const std::string& set,
              int count, std::size_t imageBytes,
              std::chrono::seconds age = std::chrono::seconds(600));
// Writes a file of n random bytes at path (folders made), dated age ago.
void WriteRandomFile(const std::string& path, std::size_t n,
                     std::chrono::seconds age = std::chrono::seconds(600));
// Every regular file below dir, relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string& dir);

// dv-upload's arguments for the gateway and bucket, with extra appended.
std::vector<std::string> UploadArgs(const S3Gateway& gw,
                                    const std::string& datasetDir,
                                    const std::string& bucket,
                                    std::vector<std::string> extra = {});
// The environment with the gateway's keys (secret replaced when given).
std::vector<std::string> UploadEnv(const S3Gateway& gw,
                                   const std::string& secret = "");
// Runs dv-upload to its end (bounded).
RunResult RunUpload(const S3Gateway& gw, std::vector<std::string> args,
                    const std::string& secret = "");

// The successful PUT lines of the gateway's log for paths starting with
// prefix ("/bucket/car/set/"), by path with query, with their counts.
std::map<std::string, int> SuccessfulPuts(const S3Gateway& gw,
                                          const std::string& prefix);

// Makes the bucket; fails the test when the gateway refuses.
void MakeBucket(const S3Gateway& gw, const std::string& bucket);

// The gateway, started once for the tests of one suite.
class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static S3Gateway* gw;
  TempDir dir{"upload"};
  std::string datasetDir;
};

}  // namespace drivlet::test
