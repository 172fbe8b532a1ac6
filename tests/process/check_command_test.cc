// `dv-dataset check` run as a child process on datasets the writer made:
// its lines, its exit statuses, its repair and the folder's lock.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/folder_lock.h"
#include "dataset/writer.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "tests/testing/process.h"
#include "tests/testing/temp_dir.h"

namespace drivlet {
namespace {

// Each test starts from a fresh folder holding two sets, a-1 and b-1, of three records each,
// written in-process and closed before the command runs. The tests then damage or lock that folder
// and run the real binary on it, comparing exit status and text exactly or by fragment. Status 0
// means all holds, 1 means problems found or a repair refused, and 2 means bad usage. Steps within
// a test build on each other, since they share one folder.
const std::string kDvDataset = DV_DATASET_PATH;

struct Outcome {
  test::ExitStatus status;
  std::string out, err;
};

// Runs the command to its end with args placed after "check". A failed start or a time-out is
// recorded as a test failure but does not stop the caller, which then gets a default ExitStatus
// and whatever output there was.
Outcome Check(const std::vector<std::string>& args) {
  test::Process p;
  test::ProcessOptions o;
  o.program = kDvDataset;
  o.args = {"check"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = test::ChildEnv();
  EXPECT_FALSE(p.Start(o));
  const auto status = p.Wait(test::kDefaultWait * 3);
  EXPECT_TRUE(status);
  return {status.value_or(test::ExitStatus()), p.Stdout(), p.Stderr()};
}

class CheckCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    dataset::WriterOptions o;
    o.dir = dir;
    o.minFreeBytes = 0;
    auto [w, err] = dataset::Writer::Open(std::move(o));
    ASSERT_FALSE(err) << err.Text();
    for (const char* set : {"a-1", "b-1"}) {
      for (int i = 1; i <= 3; ++i) {
        events::RecordMessage r;
        r.set_recordset(set);
        r.mutable_frame()->set_frame("image " + std::to_string(i));
        r.mutable_frame()->mutable_id()->set_id("frame-" + std::to_string(i));
        w->Write(events::Encode(r).value);
      }
    }
    w->Close();
  }
  // Must stay declared before dir: members are initialized in order, and dir is built from tmp.
  test::TempDir tmp{"check-command"};
  const std::string dir = tmp.File("ds");
};

TEST_F(CheckCommandTest, ProblemsAreLinesTheExitStatusSaysWhetherAllHold) {
  Outcome good = Check({dir});
  EXPECT_TRUE(good.status.ExitedWith(0)) << good.status.Describe() << good.err;
  EXPECT_EQ(good.out, "a-1: 3 lines, OK\nb-1: 3 lines, OK\n2 record sets "
                      "checked in " + dir + ": all hold\n");

  {
    std::string catalog = dir + "/b-1/catalog.jsonl";
    // Five bytes off the end tear the third line of b-1 and leave two whole ones, hence the 2
    // lines expected below; a-1 stays intact.
    std::filesystem::resize_file(catalog,
                                 std::filesystem::file_size(catalog) - 5);
  }
  Outcome bad = Check({dir});
  EXPECT_TRUE(bad.status.ExitedWith(1)) << bad.status.Describe();
  EXPECT_NE(bad.out.find("b-1: catalog ends in a torn line of "),
            std::string::npos)
      << bad.out;
  EXPECT_NE(bad.out.find("b-1: 2 lines, 3 problems\n"), std::string::npos)
      << bad.out;
  EXPECT_NE(bad.out.find(": 1 with problems"), std::string::npos) << bad.out;
  // Only the sets named.
  EXPECT_TRUE(Check({dir, "a-1"}).status.ExitedWith(0));

  // Repair drops the torn line, so the next check counts 2 lines in b-1, not 3.
  Outcome repaired = Check({"--repair", dir});
  EXPECT_TRUE(repaired.status.ExitedWith(0)) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("b-1: repaired: cut catalog.jsonl to its 2 good "
                              "lines"),
            std::string::npos)
      << repaired.out;
  Outcome after = Check({"--verify-images", dir});
  EXPECT_TRUE(after.status.ExitedWith(0)) << after.out;
  EXPECT_NE(after.out.find("b-1: 2 lines, OK"), std::string::npos);
}

TEST_F(CheckCommandTest, BadUsageIsStatus2AndARepairWaitsForNoWriter) {
  // No folder, an unknown option, and a folder that does not exist.
  const std::vector<std::vector<std::string>> usage = {
      {}, {"--fix", dir}, {tmp.File("missing")}};
  for (const auto& args : usage) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome r = Check(args);
    EXPECT_TRUE(r.status.ExitedWith(2)) << r.status.Describe();
    EXPECT_NE(r.err.find("usage: dv-dataset check"), std::string::npos);
  }
  // The test process itself holds the lock until the test ends, so the refusal names this
  // process's pid, not the child's.
  auto [lock, err] = dataset::FolderLock::Take(dir);
  ASSERT_FALSE(err) << err.Text();
  Outcome held = Check({"--repair", dir});
  EXPECT_TRUE(held.status.ExitedWith(1)) << held.status.Describe();
  EXPECT_EQ(held.err, "dv-dataset: dataset folder " + dir +
                          " is in use by another writer (pid " +
                          std::to_string(::getpid()) + ")\n");
  // A check without repair reads beside a writer.
  EXPECT_TRUE(Check({dir}).status.ExitedWith(0));
}

}  // namespace
}  // namespace drivlet
