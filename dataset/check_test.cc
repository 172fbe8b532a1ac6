/*
 * Checks a healthy dataset, then damages it in one way at a time and checks the repair. The
 * fixture has the real writer make a set of five records for each test, and every table row works
 * on its own copy. A row runs CheckSet three times, to find, to repair and to look again, so the
 * repair is judged by what is on disk and not only by its own report.
 */
#include "dataset/check.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/writer.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "tests/testing/json.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::dataset {
namespace {

namespace fs = std::filesystem;

// Image n is the text "image n", 7 bytes for a one-digit n, the size the short image row expects.
// Frames lie 33 ms apart, and the nanos stay below a second up to n = 30 (990000000).
std::string Frame(int n) {
  events::RecordMessage r;
  r.set_recordset("s");
  r.mutable_frame()->set_frame("image " + std::to_string(n));
  events::FrameRef* id = r.mutable_frame()->mutable_id();
  id->set_name("cam");
  id->set_id("frame-" + std::to_string(n));
  id->mutable_created_at()->set_seconds(1798675200);
  id->mutable_created_at()->set_nanos(n * 33000000);
  *r.mutable_steering()->mutable_frame_ref() = *id;
  return events::Encode(r).value;
}

bool Has(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t + "\n";
  return out;
}

// A set "s" of five records as the writer leaves it, copied afresh for
// each damage.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriterOptions o;
    o.dir = pristine;
    o.minFreeBytes = 0;
    auto [w, err] = Writer::Open(std::move(o));
    ASSERT_FALSE(err) << err.Text();
    for (int i = 1; i <= 5; ++i) w->Write(Frame(i));
    // The tests read and copy the folder after this, so the writer must be done with it.
    w->Close();
  }

  // A fresh copy of the pristine dataset.
  std::string Copy(const std::string& name) {
    const std::string dir = tmp.File(name);
    fs::copy(pristine, dir, fs::copy_options::recursive);
    return dir;
  }

  // Declared before pristine, whose initializer uses it: members are built in this order.
  test::TempDir tmp{"check"};
  const std::string pristine = tmp.File("pristine");
};

TEST_F(CheckTest, WhatTheWriterLeavesHolds) {
  EXPECT_EQ(ListSets(pristine), std::vector<std::string>{"s"});
  // Both depths must find nothing: sizes only, and every image's bytes read.
  for (const bool verify : {false, true}) {
    CheckOptions o;
    o.verifyImages = verify;
    const SetReport r = CheckSet(pristine, "s", o);
    EXPECT_EQ(r.lines, 5u);
    EXPECT_TRUE(r.problems.empty()) << Joined(r.problems);
  }
  const SetReport missing = CheckSet(pristine, "nope", {});
  EXPECT_TRUE(Has(missing.problems, "unable to open record set nope"));
}

TEST_F(CheckTest, EachDamageIsFoundAndRepaired) {
  using Damage = std::function<void(const std::string& set)>;
  auto lines = [](const std::string& set) {
    return test::Lines(test::ReadFile(set + "/catalog.jsonl"));
  };
  // Ends each of ls with a newline and adds tail as it is, so a tail without one becomes a torn
  // line. A failed ASSERT_TRUE returns from the lambda only, not from the test.
  auto writeLines = [](const std::string& set,
                       const std::vector<std::string>& ls,
                       const std::string& tail = "") {
    std::string text;
    for (const std::string& l : ls) text += l + "\n";
    ASSERT_TRUE(test::WriteFile(set + "/catalog.jsonl", text + tail));
  };
  // A row needs just one problem and one repair to contain its text, as one damage can cause
  // several: a short image costs its line, and the image then goes to orphans as well. The torn
  // tail has 15 characters. A catalog whose bad lines are all at the end is cut; one with a bad
  // line in the middle is rewritten, and the index gap stays.
  const struct {
    const char* what;
    Damage damage;
    const char* problem;
    const char* repair;
    const char* left;  // what repair cannot mend; empty: nothing
    std::uint64_t linesAfter;
  } cases[] = {
      {"torn last line",
       [&](const std::string& s) { writeLines(s, lines(s), "{\"index\":6,\"ima"); },
       "catalog ends in a torn line of 15 bytes",
       "cut catalog.jsonl to its 5 good lines", "", 5},
      {"missing last image",
       [](const std::string& s) { fs::remove(s + "/images/000005.jpg"); },
       "line 5: image images/000005.jpg missing",
       "cut catalog.jsonl to its 4 good lines", "", 4},
      {"missing image in the middle",
       [](const std::string& s) { fs::remove(s + "/images/000003.jpg"); },
       "line 3: image images/000003.jpg missing",
       "rewrote catalog.jsonl with its 4 good lines", "index gap: 4 after 2",
       4},
      {"short image",
       [](const std::string& s) {
         ASSERT_TRUE(test::WriteFile(s + "/images/000005.jpg", "ima"));
       },
       "line 5: image images/000005.jpg is short: 3 of 7 bytes",
       "moved images/000005.jpg to orphans/000005.jpg", "", 4},
      {"stray temporary files",
       [](const std::string& s) {
         ASSERT_TRUE(test::WriteFile(s + "/images/.000006.jpg.tmp", "half"));
         ASSERT_TRUE(test::WriteFile(s + "/.manifest.json.tmp", "{"));
       },
       "stray temporary file images/.000006.jpg.tmp",
       "removed .manifest.json.tmp", "", 5},
      {"wrong manifest count",
       [](const std::string& s) {
         std::string m = test::ReadFile(s + "/manifest.json");
         // Nine characters, "count":5, give way to nine others, so only the number changes and the
         // manifest is still valid JSON.
         m.replace(m.find("\"count\":5"), 9, "\"count\":9");
         ASSERT_TRUE(test::WriteFile(s + "/manifest.json", m));
       },
       "manifest count is 9, the catalog has 5 lines",
       "rewrote manifest.json (count 5)", "", 5},
      {"no manifest",
       [](const std::string& s) { fs::remove(s + "/manifest.json"); },
       "no manifest.json", "rewrote manifest.json (count 5)", "", 5},
      {"index repeated",
       [&](const std::string& s) {
         std::vector<std::string> ls = lines(s);
         ls.push_back(ls.back());
         writeLines(s, ls);
       },
       "line 6: index 5 repeats or goes back (after 5)",
       "cut catalog.jsonl to its 5 good lines", "", 5},
      {"keys out of order",
       [&](const std::string& s) {
         std::vector<std::string> ls = lines(s);
         const std::size_t image = ls[1].find(",\"image\"");
         const std::size_t steering = ls[1].find(",\"steering\"");
         // The piece from the comma before image up to the comma before steering, put back ahead
         // of the closing brace: the line is still valid JSON, but its keys now begin index,
         // steering.
         const std::string moved = ls[1].substr(image, steering - image);
         ls[1].erase(image, steering - image);
         ls[1].insert(ls[1].size() - 1, moved);
         writeLines(s, ls);
       },
       "line 2: keys out of order: index,steering,",
       "rewrote catalog.jsonl with its 5 good lines", "", 5},
      {"line not JSON",
       [&](const std::string& s) {
         std::vector<std::string> ls = lines(s);
         ls[2] = "{\"index\":3,";
         writeLines(s, ls);
       },
       "line 3: not valid JSON", "moved images/000003.jpg to orphans/000003.jpg",
       "index gap: 4 after 2", 4},
      {"image without a line",
       [](const std::string& s) {
         ASSERT_TRUE(test::WriteFile(s + "/images/000009.jpg", "stray"));
       },
       "image images/000009.jpg has no catalog line",
       "moved images/000009.jpg to orphans/000009.jpg", "", 5},
      {"no catalog",
       [](const std::string& s) { fs::remove(s + "/catalog.jsonl"); },
       "no catalog.jsonl", "made an empty catalog.jsonl", "", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Copy("case-" + std::to_string(n++));
    c.damage(dir + "/s");
    const SetReport found = CheckSet(dir, "s", {});
    EXPECT_TRUE(Has(found.problems, c.problem)) << Joined(found.problems);
    // Without repair nothing is mended, so every problem remains and no repair is listed.
    EXPECT_EQ(found.remaining, found.problems);
    EXPECT_TRUE(found.repairs.empty());

    CheckOptions repair;
    repair.repair = true;
    const SetReport mended = CheckSet(dir, "s", repair);
    EXPECT_TRUE(Has(mended.repairs, c.repair)) << Joined(mended.repairs);
    EXPECT_EQ(mended.lines, c.linesAfter);

    const SetReport after = CheckSet(dir, "s", {});
    // An empty left demands a second check without problems, even for the lost catalog, where 0
    // lines remain.
    if (std::string(c.left).empty()) {
      EXPECT_TRUE(after.problems.empty()) << Joined(after.problems);
    } else {
      EXPECT_EQ(after.problems.size(), 1u) << Joined(after.problems);
      EXPECT_TRUE(Has(after.problems, c.left)) << Joined(after.problems);
      EXPECT_EQ(mended.remaining.size(), 1u) << Joined(mended.remaining);
      EXPECT_TRUE(Has(mended.remaining, c.left));
    }
    EXPECT_EQ(after.lines, c.linesAfter);
    // What repair keeps is still whole: every line valid, its keys in order.
    for (const std::string& l : lines(dir + "/s")) {
      const auto json = test::ParseJson(l);
      ASSERT_TRUE(json) << l;
      // Eleven keys mean image_bytes survived the rewrite; a line of ten would be the older form.
      EXPECT_EQ(json->Keys().size(), 11u);
      EXPECT_EQ(json->Keys().front(), "index");
    }
    const auto manifest =
        test::ParseJson(test::ReadFile(dir + "/s/manifest.json"));
    ASSERT_TRUE(manifest);
    // The manifest must follow the catalog in every row, also where the damage was elsewhere and
    // the repair dropped lines.
    EXPECT_EQ(manifest->Find("count")->text, std::to_string(c.linesAfter));
  }
}

}  // namespace
}  // namespace drivlet::dataset
