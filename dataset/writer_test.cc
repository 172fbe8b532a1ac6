/*
 * Runs a Writer on a temporary folder and judges it by what it leaves on disk, logs and counts.
 * Records are built as encoded payloads and handed to Write; Flush or Close then brings the
 * manifest up to date, and catalog, images and manifest are read back as plain files. Free space
 * and both clocks come from fields of the fixture, so a test steers them between calls. A crash is
 * imitated by closing the writer, changing files by hand and opening it again, in that order.
 */
#include "dataset/writer.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/check.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "tests/testing/broker.h"
#include "tests/testing/json.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::dataset {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The payload of one record whose frame id follows from its image: image "1" gets "id-1", so
// writing the same short image twice repeats a frame. From 64 bytes on the id is fixed, because an
// id must be UTF-8 and the large test image is not. The encoder's error is dropped, so a set id
// that is not UTF-8 would give an empty payload.
std::string Record(const std::string& set, const std::string& image,
                   float steering = 0.25f) {
  events::RecordMessage r;
  r.set_recordset(set);
  r.mutable_frame()->set_frame(image);
  r.mutable_frame()->mutable_id()->set_id(image.size() < 64 ? "id-" + image
                                                            : "id-big");
  r.mutable_steering()->set_steering(steering);
  return events::Encode(r).value;
}

// Every entry under dir, relative to it, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A writer on a fresh folder with a settable free space, a clock that
// moves only when told and a log that keeps its lines.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    // The old writer goes before the new one opens the same folder, so two never hold it at once.
    writer.reset();
    WriterOptions o;
    o.dir = dir;
    o.minFreeBytes = 1000;
    // The callbacks read the fixture's fields at each call, so a value set by a test counts from
    // the writer's next question, with no need to reopen.
    o.freeBytes = [this](int) { return base::Result<std::uint64_t>{free, {}}; };
    o.monotonic = [this] { return now; };
    o.clock = [this] {
      // Unlike the monotonic clock, this one moves by itself: the first reading is 00:00:01 on the
      // start day, the second 00:00:02. A timestamp thus tells which record it came from.
      wall += seconds(1);
      return wall;
    };
    o.log = &log;
    auto [w, err] = Writer::Open(std::move(o));
    ASSERT_FALSE(err) << err.Text();
    writer = std::move(w);
  }

  std::string Catalog(const std::string& set) {
    return test::ReadFile(dir + "/" + set + "/catalog.jsonl");
  }
  std::optional<test::Json> Manifest(const std::string& set) {
    return test::ParseJson(test::ReadFile(dir + "/" + set + "/manifest.json"));
  }
  // Holds everything logged since the test began, across reopened writers, since nothing empties
  // lines. Counts taken from it add up.
  std::string Logged() {
    std::lock_guard<std::mutex> lock(muLines);
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
  }

  test::TempDir tmp{"dataset"};
  const std::string dir = tmp.File("ds");
  std::uint64_t free = std::uint64_t{1} << 40;
  std::chrono::steady_clock::time_point now;
  std::chrono::system_clock::time_point wall{seconds(1798675200)};
  std::mutex muLines;
  std::vector<std::string> lines;
  log::LevelledLog log{[this](std::string_view l) {
                         std::lock_guard<std::mutex> lock(muLines);
                         lines.emplace_back(l);
                       },
                       [] { return std::chrono::system_clock::time_point(); },
                       [] { return false; }};
  // Declared last so that it is destroyed first, while the log, the clock values and the folder it
  // uses still exist.
  std::unique_ptr<Writer> writer;
};

TEST_F(WriterTest, ImagesAndLinesAtOnceTheManifestOnFlush) {
  writer->Write(Record("set-1", "image one"));
  writer->Write(Record("set-1", "image two"));
  writer->Write(Record("set-2", std::string(3 << 20, '\xd8')));
  // Images and lines are on disk at once, the images under their final
  // names only; the manifest waits for the flush.
  EXPECT_EQ(Tree(dir),
            (std::vector<std::string>{
                ".lock", "set-1", "set-1/catalog.jsonl", "set-1/images",
                "set-1/images/000001.jpg", "set-1/images/000002.jpg",
                "set-1/manifest.json", "set-2", "set-2/catalog.jsonl",
                "set-2/images", "set-2/images/000001.jpg",
                "set-2/manifest.json"}));
  EXPECT_EQ(test::Lines(Catalog("set-1")).size(), 2u);
  // The file exists already but counts 0 while the catalog has two lines; until a flush the
  // catalog is ahead of it.
  EXPECT_EQ(Manifest("set-1")->Find("count")->text, "0");
  writer->Flush();

  EXPECT_EQ(test::ReadFile(dir + "/set-1/images/000002.jpg"), "image two");
  EXPECT_TRUE(test::ReadFile(dir + "/set-2/images/000001.jpg") ==
              std::string(3 << 20, '\xd8'));
  const std::vector<std::string> set1 = test::Lines(Catalog("set-1"));
  ASSERT_EQ(set1.size(), 2u);
  for (std::size_t i = 0; i < set1.size(); ++i) {
    SCOPED_TRACE(set1[i]);
    const auto line = test::ParseJson(set1[i]);
    ASSERT_TRUE(line);
    // Indexes start at 1 in each set and name the image: i = 0 gives index 1 and
    // images/000001.jpg.
    EXPECT_EQ(line->Find("index")->text, std::to_string(i + 1));
    EXPECT_EQ(line->Find("image")->text,
              "images/00000" + std::to_string(i + 1) + ".jpg");
    EXPECT_EQ(line->Find("record_set")->text, "set-1");
    EXPECT_EQ(line->Find("steering")->text, "0.25");
    EXPECT_EQ(line->Find("image_bytes")->text, "9");
  }
  EXPECT_EQ(test::ParseJson(set1[1])->Find("frame_id")->text, "id-image two");
  const auto manifest = Manifest("set-1");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Find("count")->text, "2");
  EXPECT_EQ(manifest->Find("first_received_at")->text,
            "2026-12-31T00:00:01.000000000Z");
  EXPECT_EQ(manifest->Find("last_received_at")->text,
            "2026-12-31T00:00:02.000000000Z");
  EXPECT_EQ(Manifest("set-2")->Find("count")->text, "1");

  const Stats s = writer->Snapshot();
  EXPECT_EQ(s.sets, 2u);
  EXPECT_EQ(s.records, 3u);
  // Image bytes only: 9 + 9 for set-1 and 3 MiB for set-2, without catalog lines or manifests.
  EXPECT_EQ(s.bytes, 18u + (3u << 20));
}

TEST_F(WriterTest, HostileSetIdsAreRefusedAndNothingLeavesTheFolder) {
  // All ten are valid UTF-8, so each reaches the writer as a proper record and is refused for its
  // name, not as undecodable. The explicit length keeps the zero byte inside the sixth; the eighth
  // is one byte past the 255 that common file systems allow for a name.
  const std::string ids[] = {"../x",
                             "a/b",
                             ".",
                             "..",
                             "",
                             std::string("a\0b", 3),
                             "caf\xc3\xa9",
                             std::string(256, 'a'),
                             "/abs",
                             "..\\x"};
  for (const std::string& id : ids) writer->Write(Record(id, "x"));
  writer->Write("\x0a\x05\x12");  // not a record
  writer->Flush();
  EXPECT_EQ(Tree(dir), std::vector<std::string>{".lock"});
  // Looks one level higher as well, where "../x" would have landed beside ds.
  EXPECT_TRUE(Tree(tmp.Path()) ==
              (std::vector<std::string>{"ds", "ds/.lock"}));
  const Stats s = writer->Snapshot();
  EXPECT_EQ(s.refused, std::size(ids));
  EXPECT_EQ(s.undecodable, 1u);
  EXPECT_EQ(s.records, 0u);
  const std::string logged = Logged();
  // The name is quoted inside a log text that is quoted itself, so its quotes carry a backslash,
  // and the backslash of \x00 below is doubled.
  EXPECT_NE(logged.find("record set \\\"../x\\\" is not a safe folder name"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("record set \\\"a\\\\x00b\\\" is not a safe folder"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("unable to unmarshal protobuf events.RecordMessage"),
            std::string::npos);
}

TEST_F(WriterTest, ARestartAppendsAndContinuesTheIndex) {
  for (const char* image : {"a", "b", "c"}) writer->Write(Record("s", image));
  writer->Close();
  Reopen();
  writer->Write(Record("s", "d"));
  writer->Close();
  // A crash: an image whose line never came, a line cut short and a
  // temporary image.
  ASSERT_TRUE(test::WriteFile(dir + "/s/images/000007.jpg", "orphan"));
  ASSERT_TRUE(test::WriteFile(dir + "/s/images/.000008.jpg.tmp", "half"));
  {
    // The tail has 15 bytes and no line end, so the catalog stays at 4 good lines. The next index
    // must be 5, taken from those lines, and not 8 after the stray image 000007.
    std::string catalog = Catalog("s");
    ASSERT_TRUE(test::WriteFile(dir + "/s/catalog.jsonl",
                                catalog + "{\"index\":5,\"ima"));
  }
  Reopen();
  writer->Write(Record("s", "e"));
  writer->Close();

  const std::vector<std::string> lines = test::Lines(Catalog("s"));
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> indexes;
  for (const std::string& l : lines) {
    const auto json = test::ParseJson(l);
    ASSERT_TRUE(json) << l;
    indexes.push_back(json->Find("index")->text);
  }
  // The image without a line is kept aside; the index goes on from the
  // catalog.
  EXPECT_EQ(indexes, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(test::ReadFile(dir + "/s/orphans/000007.jpg"), "orphan");
  EXPECT_FALSE(fs::exists(dir + "/s/images/000007.jpg"));
  EXPECT_EQ(test::ReadFile(dir + "/s/images/000005.jpg"), "e");
  EXPECT_FALSE(fs::exists(dir + "/s/images/.000008.jpg.tmp"));
  const auto manifest = Manifest("s");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Find("count")->text, "5");
  EXPECT_EQ(manifest->Find("first_received_at")->text,
            "2026-12-31T00:00:01.000000000Z");
  // Only the last opening had something to mend; the earlier one, after a clean Close, logged no
  // recovery.
  EXPECT_EQ(test::CountOf(Logged(), "record set s recovered (4 lines): "), 1u)
      << Logged();
  EXPECT_NE(Logged().find("removed images/.000008.jpg.tmp; cut catalog.jsonl "
                          "to its 4 good lines (15 bytes dropped); moved "
                          "images/000007.jpg to orphans/000007.jpg; rewrote "
                          "manifest.json (count 4)\""),
            std::string::npos)
      << Logged();
}

TEST_F(WriterTest, OpenRecoversEverySetAndNamesOnlyThoseItMended) {
  for (const char* set : {"clean", "torn", "stray"}) {
    writer->Write(Record(set, "a"));
    writer->Write(Record(set, "b"));
  }
  writer->Close();
  // The files are changed only while no writer is alive, since Open is what has to find the
  // damage.
  writer.reset();
  ASSERT_TRUE(test::WriteFile(dir + "/torn/catalog.jsonl",
                              Catalog("torn") + "{\"index\":3"));
  ASSERT_TRUE(test::WriteFile(dir + "/stray/images/.000003.jpg.tmp", "x"));
  ASSERT_TRUE(test::WriteFile(dir + "/stray/manifest.json", "{}"));
  Reopen();  // and no record at all
  for (const char* set : {"clean", "torn", "stray"}) {
    SCOPED_TRACE(set);
    // CheckSet gets the folder and the set's name, not the writer, so the repairs have to be on
    // disk already, before any new record.
    const SetReport r = CheckSet(dir, set, {});
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_EQ(r.lines, 2u);
  }
  EXPECT_EQ(test::CountOf(Logged(), "recovered"), 2u) << Logged();
  EXPECT_NE(Logged().find("record set torn recovered (2 lines): cut "
                          "catalog.jsonl to its 2 good lines (10 bytes "
                          "dropped); rewrote manifest.json (count 2)"),
            std::string::npos)
      << Logged();
  EXPECT_NE(Logged().find("record set stray recovered (2 lines): removed "
                          "images/.000003.jpg.tmp; rewrote manifest.json "
                          "(count 2)"),
            std::string::npos)
      << Logged();
}

// Recordings under one set id, written by the writer, then recovered at
// start-up from the catalog: both give the same runs.
TEST_F(WriterTest, EachRecordingUnderOneIdIsOneRunAndRecoveryAgrees) {
  struct RunWant {
    int first, last;
    const char* reason;
  };
  // Records are numbered through the set, restarts not counted. For 1, 2, |, 1, 2 the third record
  // both repeats a frame and follows a restart: the restart is the reason given, and frame 2 after
  // it starts no further run.
  const struct {
    const char* what;
    std::vector<std::string> frames;  // "|": the writer restarts
    std::vector<RunWant> runs;
  } cases[] = {
      {"one recording", {"1", "2", "3"}, {{1, 3, "first record"}}},
      {"two recordings",
       {"1", "2", "3", "1", "2", "3"},
       {{1, 3, "first record"}, {4, 6, "repeated frame"}}},
      {"three recordings",
       {"1", "2", "3", "1", "2", "3", "1", "2", "3"},
       {{1, 3, "first record"}, {4, 6, "repeated frame"},
        {7, 9, "repeated frame"}}},
      // The writer cannot tell a feed that restarts its counter from
      // another recorder: intervals across it mean nothing either way.
      {"a recording repeating its own frames",
       {"1", "2", "3", "2", "3", "4"},
       {{1, 3, "first record"}, {4, 6, "repeated frame"}}},
      // The restart goes on with the first recording's frames.
      {"a restart, then a second recording",
       {"1", "2", "|", "3", "1", "2"},
       {{1, 2, "first record"}, {3, 3, "writer restart"},
        {4, 5, "repeated frame"}}},
      // Recovery gives back the second recording's frames only.
      {"a restart within the second recording",
       {"1", "2", "3", "1", "2", "|", "3", "4"},
       {{1, 3, "first record"}, {4, 5, "repeated frame"},
        {6, 7, "writer restart"}}},
      {"a second recording starting at a restart",
       {"1", "2", "|", "1", "2"},
       {{1, 2, "first record"}, {3, 4, "writer restart"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string set = "set-" + std::to_string(&c - cases);
    // Only runs begun by a repeated frame are logged as a warning, so first records and restarts
    // are left out of the expected count. The baseline below is needed because the log still holds
    // the earlier cases.
    std::size_t repeats = 0;
    for (const RunWant& r : c.runs) {
      repeats += std::string(r.reason) == "repeated frame";
    }
    const std::size_t warned = test::CountOf(Logged(), "a new run starts");
    for (const std::string& frame : c.frames) {
      if (frame == "|") {
        writer->Close();
        Reopen();
      } else {
        writer->Write(Record(set, frame));
      }
    }
    writer->Close();
    EXPECT_EQ(test::CountOf(Logged(), "a new run starts"), warned + repeats)
        << Logged();
    const std::string file = dir + "/" + set + "/manifest.json";
    const std::string written = test::ReadFile(file);
    const auto manifest = test::ParseJson(written);
    ASSERT_TRUE(manifest);
    const auto& runs = manifest->Find("runs")->items;
    ASSERT_EQ(runs.size(), c.runs.size()) << written;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(runs[i].Find("first_index")->text,
                std::to_string(c.runs[i].first));
      EXPECT_EQ(runs[i].Find("last_index")->text,
                std::to_string(c.runs[i].last));
      EXPECT_EQ(runs[i].Find("reason")->text, c.runs[i].reason);
    }
    // A manifest with a wrong count: the start-up recovery rebuilds the
    // runs from the catalog, taking only restarts and reconnections from
    // the old manifest.
    std::string wrong = written;
    // Puts a 9 before the digits, so a count of 3 becomes 93 while the file stays valid JSON. The
    // eight characters replaced are the quoted key and its colon.
    wrong.replace(wrong.find("\"count\":"), 8, "\"count\":9");
    ASSERT_TRUE(test::WriteFile(file, wrong));
    Reopen();
    EXPECT_NE(Logged().find("record set " + set + " recovered"),
              std::string::npos)
        << Logged();
    // Equal to the last byte, so neither the runs nor a timestamp may depend on when recovery ran.
    EXPECT_EQ(test::ReadFile(file), written);
  }
}

TEST_F(WriterTest, BelowTheSpaceFloorNothingIsWrittenAndItSaysSoOncePerMinute) {
  // One byte under the floor. At exactly 1000 writing resumes, so the floor itself is enough.
  free = 999;
  for (int i = 0; i < 5; ++i) writer->Write(Record("s", "x"));
  now += seconds(59);
  writer->Write(Record("s", "x"));
  EXPECT_EQ(test::CountOf(Logged(), "below the floor"), 1u);
  // Now 60 seconds after the first message, so the second is due. Its 7 records are 5 + 1 + 1,
  // with the one that caused the first message included.
  now += seconds(1);
  writer->Write(Record("s", "x"));
  EXPECT_EQ(test::CountOf(Logged(), "below the floor"), 2u);
  EXPECT_NE(Logged().find("still 999 B, below the floor of 1000 B: 7 records "
                          "not written in the last minute"),
            std::string::npos)
      << Logged();
  writer->Flush();
  EXPECT_FALSE(fs::exists(dir + "/s"));
  EXPECT_EQ(writer->Snapshot().belowFloor, 7u);

  free = 1000;
  writer->Write(Record("s", "back"));
  writer->Flush();
  EXPECT_NE(Logged().find("back above the floor of 1000 B: writing records "
                          "again"),
            std::string::npos);
  EXPECT_EQ(test::Lines(Catalog("s")).size(), 1u);
  // Records lost to the floor use up no index: the first one stored is number 1.
  EXPECT_EQ(test::ReadFile(dir + "/s/images/000001.jpg"), "back");
  EXPECT_EQ(writer->Snapshot().freeBytes, 1000u);
}

TEST_F(WriterTest, AFolderThatCannotBeMadeIsAnErrorAtOpen) {
  // A plain file where a parent folder is needed makes creating anything below it fail with "Not a
  // directory". The fixture's own writer is on another folder and plays no part.
  ASSERT_TRUE(test::WriteFile(tmp.File("file"), ""));
  WriterOptions o;
  o.dir = tmp.File("file") + "/ds";
  auto [w, err] = Writer::Open(std::move(o));
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(err.Text(), "unable to open dataset folder " + tmp.File("file") +
                            "/ds: Not a directory");
}

}  // namespace
}  // namespace drivlet::dataset
