// The writer through its file-system seam: the order of its calls, a
// rename that never replaces, and writes that fail for want of space.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/file_system.h"
#include "dataset/writer.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "tests/testing/broker.h"
#include "tests/testing/json.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::dataset {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The system's calls, each noted as "<call> <file>" (the file's name as
// opened, for calls on a descriptor), with failures on demand.
class RecordingFs final : public FileSystem {
 public:
  // Grows for the fixture's whole life, a Reopen included; nothing here clears it, so a test
  // searches from a known position rather than from an assumed start.
  std::vector<std::string> calls;
  // Asked before each write of n bytes to the file named file: a byte
  // count to write instead (then ENOSPC), or -1 to write normally.
  std::function<ssize_t(const std::string& file, std::size_t n)> writeLimit;
  // Returning true makes that one cut fail with EIO before it reaches the file, which keeps its
  // length; left empty, each cut goes through.
  std::function<bool()> failTruncate;
  // Runs before the rename is noted or done, with the target's folder and name, so a test can put
  // a file in the way at the last moment.
  std::function<void(int dirFd, const char* to)> beforeRename;

  int OpenAt(int dirFd, const char* path, int flags, mode_t mode) override {
    const int fd = Posix().OpenAt(dirFd, path, flags, mode);
    // The kernel hands out descriptor numbers again, so a later open replaces the name; Close
    // leaves the entry in place.
    if (fd >= 0) names[fd] = path;
    // The path is noted as passed, relative to dirFd. One file can therefore appear under two
    // names: the catalog is "catalog.jsonl" on the descriptor used for appends and
    // "s/catalog.jsonl" on the one that is synced, and the tests tell the two apart by this.
    Note(std::string("open ") + path + ((flags & O_CREAT) ? " create" : ""));
    return fd;
  }
  ssize_t Write(int fd, const void* data, std::size_t n) override {
    Note("write " + names[fd]);
    if (writeLimit) {
      const ssize_t limit = writeLimit(names[fd], n);
      // A limit of 0 writes nothing and fails. A positive one gives a short write that succeeds,
      // so the ENOSPC comes only if the callback answers 0 when the caller returns with the rest.
      if (limit == 0) {
        errno = ENOSPC;
        return -1;
      }
      if (limit > 0) n = std::min(n, static_cast<std::size_t>(limit));
    }
    return Posix().Write(fd, data, n);
  }
  int Close(int fd) override {
    Note("close " + names[fd]);
    return Posix().Close(fd);
  }
  int Ftruncate(int fd, off_t size) override {
    Note("ftruncate " + names[fd]);
    if (failTruncate && failTruncate()) {
      errno = EIO;
      return -1;
    }
    return Posix().Ftruncate(fd, size);
  }
  int Fdatasync(int fd) override {
    Note("fdatasync " + names[fd]);
    return Posix().Fdatasync(fd);
  }
  int Syncfs(int fd) override {
    Note("syncfs");
    return Posix().Syncfs(fd);
  }
  int MkdirAt(int dirFd, const char* path, mode_t mode) override {
    Note(std::string("mkdir ") + path);
    return Posix().MkdirAt(dirFd, path, mode);
  }
  int RenameAt2(int fromDirFd, const char* from, int toDirFd, const char* to,
                unsigned flags) override {
    if (beforeRename) beforeRename(toDirFd, to);
    Note(std::string("rename ") + from + " " + to +
         ((flags & RENAME_NOREPLACE) ? " noreplace" : ""));
    return Posix().RenameAt2(fromDirFd, from, toDirFd, to, flags);
  }
  int LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to,
             int flags) override {
    Note(std::string("link ") + from + " " + to);
    return Posix().LinkAt(fromDirFd, from, toDirFd, to, flags);
  }
  int UnlinkAt(int dirFd, const char* path, int flags) override {
    Note(std::string("unlink ") + path);
    return Posix().UnlinkAt(dirFd, path, flags);
  }

  // The position of the first call that starts with prefix at or after
  // from; calls.size() if none.
  std::size_t Find(const std::string& prefix, std::size_t from = 0) const {
    // The search includes from itself, and a miss returns calls.size(), from which each later
    // search misses too. A chain of searches thus needs only its last result checked: one step
    // absent or out of order spoils the end.
    for (std::size_t i = from; i < calls.size(); ++i) {
      // rfind with position 0 can match only at the start of the string, which makes it a prefix
      // test.
      if (calls[i].rfind(prefix, 0) == 0) return i;
    }
    return calls.size();
  }

 private:
  static FileSystem& Posix() { return PosixFileSystem(); }
  void Note(std::string call) { calls.push_back(std::move(call)); }
  std::map<int, std::string> names;
};

// A record of frame id created at createdMs, steered from the frame
// steeringId created at steeringMs (the frame itself by default).
std::string Record(const std::string& id, const std::string& image,
                   const std::string& set = "s", int createdMs = 0,
                   const std::string& steeringId = "", int steeringMs = 0) {
  events::RecordMessage r;
  r.set_recordset(set);
  r.mutable_frame()->set_frame(image);
  events::FrameRef* ref = r.mutable_frame()->mutable_id();
  ref->set_name("cam");
  ref->set_id(id);
  // The base second is 2026-12-31T00:00:00Z. A createdMs of 1033 becomes one second more and
  // 33000000 nanoseconds; the split expects values that are not negative.
  ref->mutable_created_at()->set_seconds(1798675200 + createdMs / 1000);
  ref->mutable_created_at()->set_nanos(createdMs % 1000 * 1000000);
  *r.mutable_steering()->mutable_frame_ref() = *ref;
  // The steering already refers to the frame itself, so its age is 0. Here only id and time change
  // and the name "cam" stays; without a steeringId, steeringMs has no effect.
  if (!steeringId.empty()) {
    events::FrameRef* steered = r.mutable_steering()->mutable_frame_ref();
    steered->set_id(steeringId);
    steered->mutable_created_at()->set_seconds(1798675200 + steeringMs / 1000);
    steered->mutable_created_at()->set_nanos(steeringMs % 1000 * 1000000);
  }
  return events::Encode(r).value;
}

class WriterFsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    // The old writer has to go first: it holds the folder's lock for its whole life, and Open
    // would be refused while it exists.
    writer.reset();
    WriterOptions o;
    o.dir = dir;
    o.minFreeBytes = 0;
    o.fs = &files;
    // Reads the member at each call, so a test can fill or empty the disk under a running writer
    // by assigning free. With the floor of 0, the real disk's space plays no part.
    o.freeBytes = [this](int) { return base::Result<std::uint64_t>{free, {}}; };
    o.log = &log;
    auto [w, err] = Writer::Open(std::move(o));
    ASSERT_FALSE(err) << err.Text();
    writer = std::move(w);
  }
  std::vector<std::string> Lines() {
    return test::Lines(test::ReadFile(dir + "/s/catalog.jsonl"));
  }
  std::optional<test::Json> Manifest() {
    return test::ParseJson(test::ReadFile(dir + "/s/manifest.json"));
  }
  std::string Logged() {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
  }

  test::TempDir tmp{"writer-fs"};
  const std::string dir = tmp.File("ds");
  RecordingFs files;
  std::uint64_t free = std::uint64_t{1} << 40;
  std::vector<std::string> lines;
  log::LevelledLog log{[this](std::string_view l) { lines.emplace_back(l); },
                       [] { return std::chrono::system_clock::time_point(); },
                       [] { return false; }};
  // Declared last and so destroyed first, because it borrows files and log, which must outlive it.
  std::unique_ptr<Writer> writer;
};

// Reads the recorded calls as one chain, each search starting where the one before ended, so that
// it is the order that is tested and not just the presence of each call.
TEST_F(WriterFsTest, ASetIsMadeWholeThenEachImageThenItsLineThenTheSyncs) {
  writer->Write(Record("f1", "one"));
  writer->Write(Record("f2", "two"));
  writer->Flush();
  const RecordingFs& c = files;
  // The folder holds its catalog and manifest before it has its name.
  const std::size_t made = c.Find("mkdir .set.tmp");
  const std::size_t catalog =
      c.Find("open .set.tmp/catalog.jsonl create", made);
  const std::size_t manifest = c.Find(
      "rename .set.tmp/.manifest.json.tmp .set.tmp/manifest.json", catalog);
  const std::size_t named = c.Find("rename .set.tmp s noreplace", manifest);
  const std::size_t images = c.Find("mkdir images", named);
  EXPECT_LT(images, c.calls.size()) << ::testing::PrintToString(c.calls);
  // Each image renamed without replacing, then its line appended.
  std::size_t at = images;
  // at moves on through both passes, so the second image's rename must come after the first
  // image's catalog line.
  for (const char* image : {"000001.jpg", "000002.jpg"}) {
    SCOPED_TRACE(image);
    at = c.Find(std::string("rename .") + image + ".tmp " + image, at);
    ASSERT_LT(at, c.calls.size());
    // " noreplace" is 10 characters long. The assertion before it keeps the index inside calls
    // when the rename was not found.
    EXPECT_EQ(c.calls[at].substr(c.calls[at].size() - 10), " noreplace");
    at = c.Find("write catalog.jsonl", at);
    EXPECT_LT(at, c.calls.size());
  }
  // Once a second: the file system, the catalog, then the manifest.
  const std::size_t sync = c.Find("syncfs", at);
  // The sync must reach the images and lines before the manifest that counts them is renamed into
  // place; otherwise a crash could leave a manifest ahead of its data.
  const std::size_t data = c.Find("fdatasync s/catalog.jsonl", sync);
  const std::size_t written = c.Find("rename s/.manifest.json.tmp", data);
  EXPECT_LT(written, c.calls.size()) << ::testing::PrintToString(c.calls);
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Manifest()->Find("count")->text, "2");
}

// Another file takes the number 1 between the writing of the temporary image and its rename. The
// rename fails with EEXIST, and WriteImage removes the temporary file and writes the image again
// as number 2.
TEST_F(WriterFsTest, AnImageThatAppearsMeanwhileIsNeverReplaced) {
  bool once = true;
  files.beforeRename = [&](int imagesFd, const char* to) {
    // The hook sees the manifest's renames too, hence the test of the name. once is cleared first,
    // so the foreign file is made a single time.
    if (!once || std::string(to) != "000001.jpg") return;
    once = false;
    // Goes straight to the system, not through files, so that it leaves no trace among the
    // writer's calls.
    const int fd = ::openat(imagesFd, to, O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(fd, "theirs", 6), 6);
    ::close(fd);
  };
  writer->Write(Record("f1", "ours"));
  writer->Close();
  EXPECT_EQ(test::ReadFile(dir + "/s/images/000001.jpg"), "theirs");
  EXPECT_EQ(test::ReadFile(dir + "/s/images/000002.jpg"), "ours");
  // Number 1 stays a gap in the catalog: the one line carries the index the image really got.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(test::ParseJson(Lines()[0])->Find("index")->text, "2");
}

// Breaks the second of three appends halfway and checks that neither the torn line nor its image
// remains, whether the cut works at once or only on a second try.
TEST_F(WriterFsTest, AFailedAppendIsCutBackAndItsRecordGoesWhole) {
  const struct {
    const char* what;
    bool truncateFails;  // the cut waits for the next append
  } cases[] = {{"cut at once", false}, {"cut before the next append", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous writer is still open while its folder is removed; Reopen drops it and then
    // makes the folder afresh. The log is cleared afterwards so each case counts its own lines.
    fs::remove_all(dir);
    Reopen();
    lines.clear();
    int appends = 0;
    files.writeLimit = [&](const std::string& file, std::size_t) -> ssize_t {
      // Compares the whole name, so the catalog made under .set.tmp and the one opened for syncing
      // do not count as appends.
      if (file != "catalog.jsonl") return -1;
      // The second line: 10 bytes, then no space.
      ++appends;
      // Counts write calls, not records: f1 is call 1, f2 is call 2 (10 bytes go in) and call 3
      // (no space), f3 is call 4 and goes through.
      return appends == 2 ? 10 : appends == 3 ? 0 : -1;
    };
    int truncates = 0;
    // In the second case just the first cut fails, so the 10 stray bytes are still there when f3
    // arrives and must be cut before its line is added.
    files.failTruncate = [&] { return c.truncateFails && ++truncates == 1; };
    for (const char* id : {"f1", "f2", "f3"}) writer->Write(Record(id, id));
    writer->Close();
    // Both callbacks hold references to locals of this pass, while files lives on into the next,
    // so they are dropped here.
    files.writeLimit = nullptr;
    files.failTruncate = nullptr;

    const std::vector<std::string> kept = Lines();
    ASSERT_EQ(kept.size(), 2u);
    // Two lines and their two newlines account for every byte; a leftover of the torn line would
    // make the file longer.
    EXPECT_EQ(test::ReadFile(dir + "/s/catalog.jsonl").size(),
              kept[0].size() + kept[1].size() + 2);
    // f2 kept nothing, so its index 2 goes to f3, and no image 3 may exist.
    const std::string ids[][2] = {{"1", "f1"}, {"2", "f3"}};
    for (std::size_t i = 0; i < 2; ++i) {
      const auto json = test::ParseJson(kept[i]);
      ASSERT_TRUE(json) << kept[i];
      EXPECT_EQ(json->Find("index")->text, ids[i][0]);
      EXPECT_EQ(json->Find("frame_id")->text, ids[i][1]);
    }
    EXPECT_EQ(test::ReadFile(dir + "/s/images/000002.jpg"), "f3");
    EXPECT_FALSE(fs::exists(dir + "/s/images/000003.jpg"));
    EXPECT_EQ(Manifest()->Find("refused")->Find("write_failed")->text, "1");
    EXPECT_EQ(writer->Snapshot().failed, 1u);
    EXPECT_EQ(test::CountOf(Logged(), "no space left on the device"), 1u)
        << Logged();
  }
}

// One real failure is enough to learn that the disk is full: the first of 20 records fails in the
// write, the other 19 are turned away by the space floor, and the log gets one line for the loss
// and one for the recovery.
TEST_F(WriterFsTest, AFullDiskSaysSoOnceAndTheIndexWaitsForSpace) {
  files.writeLimit = [](const std::string& file, std::size_t) -> ssize_t {
    // Only temporary images are refused; the catalog and manifest can still be written, so the
    // refusals can be recorded.
    return file.find(".jpg.tmp") != std::string::npos ? 0 : -1;
  };
  free = 100;  // a full disk tells little more than nothing
  // 5000 bytes are one whole block of 4096 and 904 more, so the image is large enough for the
  // direct write where the file system has it.
  for (int i = 0; i < 20; ++i) writer->Write(Record("f", std::string(5000, 'x')));
  files.writeLimit = nullptr;
  free = std::uint64_t{1} << 40;
  writer->Write(Record("f21", "back"));
  writer->Close();
  EXPECT_EQ(test::CountOf(Logged(), "no space left on the device of " + dir +
                                        ": records are not written until it "
                                        "is back"),
            1u)
      << Logged();
  EXPECT_EQ(test::CountOf(Logged(), "writing records again"), 1u);
  // Counting newlines shows that nothing else was logged, whatever its wording.
  EXPECT_EQ(test::CountOf(Logged(), "\n"), 2u) << Logged();
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(test::ParseJson(Lines()[0])->Find("index")->text, "1");
  EXPECT_EQ(test::ReadFile(dir + "/s/images/000001.jpg"), "back");
  const Stats s = writer->Snapshot();
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.belowFloor, 19u);
  const auto manifest = Manifest();
  ASSERT_TRUE(manifest);
  const test::Json* refused = manifest->Find("refused");
  EXPECT_EQ(refused->Find("write_failed")->text, "1");
  EXPECT_EQ(refused->Find("below_floor")->text, "19");

  // A manifest that cannot be written is told once while it lasts.
  files.writeLimit = [](const std::string& file, std::size_t) -> ssize_t {
    // Also matches the manifest's temporary name, which is where the write takes place. Images and
    // lines go on, so the three records are kept although each Flush fails.
    return file.find("manifest.json") != std::string::npos ? 0 : -1;
  };
  for (int i = 0; i < 3; ++i) {
    writer->Write(Record("g" + std::to_string(i), "more"));
    writer->Flush();
  }
  EXPECT_EQ(test::CountOf(Logged(), "unable to write s/manifest.json: No "
                                    "space left on device"),
            1u)
      << Logged();
  files.writeLimit = nullptr;
  writer->Flush();
  // The record written after the space came back and the three made during the manifest's failure:
  // 1 + 3 = 4.
  EXPECT_EQ(Manifest()->Find("count")->text, "4");
}

// Takes one set through each reason for a new run, with a restart in the middle, so that the
// manifest must join what was read back from disk with what was added since.
TEST_F(WriterFsTest, RunsOutagesAndSteeringAgeInTheManifest) {
  writer->Write(Record("f1", "a", "s", 0));
  writer->Write(Record("f2", "b", "s", 33, "f1", 0));
  writer->Write("\x0a\x05\x12");  // not a record: counted in set s
  // One second after the records' base time, which gives the 00:00:01 expected for lost_at below;
  // the restoration follows at 00:00:03.
  writer->NoteLost(std::chrono::system_clock::time_point(seconds(1798675201)),
                   "connection reset by peer");
  writer->Flush();
  EXPECT_EQ(Manifest()->Find("outages")->items[0].Find("restored_at")->kind,
            test::Json::kNull);
  writer->NoteRestored(
      std::chrono::system_clock::time_point(seconds(1798675203)));
  // Created at 73 ms and steered from a frame of 33 ms, an age of 40 ms, the largest here.
  writer->Write(Record("f3", "c", "s", 73, "f2", 33));
  writer->Close();
  // The new writer knows the first three records only from the folder, so f4 opens a run for the
  // restart.
  Reopen();
  writer->Write(Record("f4", "d", "s", 99));
  writer->Write(Record("f1", "e", "s", 0));  // another recording, same id
  writer->Close();

  const auto m = Manifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Find("count")->text, "5");
  const auto& runs = m->Find("runs")->items;
  ASSERT_EQ(runs.size(), 4u);
  // First index, last index and reason of each run. The undecodable payload between f2 and f3 used
  // up no index.
  const char* want[][3] = {{"1", "2", "first record"},
                           {"3", "3", "reconnection"},
                           {"4", "4", "writer restart"},
                           {"5", "5", "repeated frame"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].Find("first_index")->text, want[i][0]);
    EXPECT_EQ(runs[i].Find("last_index")->text, want[i][1]);
    EXPECT_EQ(runs[i].Find("reason")->text, want[i][2]);
  }
  EXPECT_EQ(m->Find("refused")->Find("undecodable")->text, "1");
  const auto& outages = m->Find("outages")->items;
  ASSERT_EQ(outages.size(), 1u);
  EXPECT_EQ(outages[0].Find("lost_at")->text, "2026-12-31T00:00:01.000000000Z");
  EXPECT_EQ(outages[0].Find("cause")->text, "connection reset by peer");
  EXPECT_EQ(outages[0].Find("restored_at")->text,
            "2026-12-31T00:00:03.000000000Z");
  // Ages 0, 33, 40, 0 and 0 ms; those before the restart read back from
  // the catalog, where the steering's frame is a line before.
  const auto age = m->Find("steering_age_ms");
  // Sorted, the ages are 0, 0, 0, 33 and 40: the middle one is 0 and the 99th percentile falls on
  // the largest.
  EXPECT_EQ(age->Find("max")->text, "40.0");
  EXPECT_EQ(age->Find("p99")->text, "40.0");
  EXPECT_EQ(age->Find("p50")->text, "0.0");
  EXPECT_EQ(test::CountOf(Logged(), "frame cam f1 repeats one already in the "
                                    "set, a new run starts at index 5"),
            1u)
      << Logged();
}

// The lock belongs to a writer, not to a process: the refusal names this very process. Destroying
// the first writer, even without Close, frees the folder.
TEST_F(WriterFsTest, ASecondWriterOnTheFolderIsRefusedAtOnce) {
  WriterOptions o;
  o.dir = dir;
  auto [second, err] = Writer::Open(std::move(o));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(err.Text(), "dataset folder " + dir +
                            " is in use by another writer (pid " +
                            std::to_string(::getpid()) + ")");
  writer.reset();
  WriterOptions again;
  again.dir = dir;
  EXPECT_FALSE(Writer::Open(std::move(again)).err);
}

}  // namespace
}  // namespace drivlet::dataset
