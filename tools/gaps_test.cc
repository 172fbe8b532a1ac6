#include "tools/gaps.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::tools {
namespace {

using std::chrono::milliseconds;

// A record of set, frame id, frame time and steering frame time (ms; -1
// for none).
events::RecordMessage Rec(const std::string& set, const std::string& id,
                          long long frameMs, long long steeringMs = -1) {
  events::RecordMessage r;
  r.set_recordset(set);
  r.mutable_frame()->mutable_id()->set_id(id);
  auto at = [](google::protobuf::Timestamp* t, long long ms) {
    t->set_seconds(ms / 1000);
    t->set_nanos(static_cast<int>(ms % 1000) * 1000000);
  };
  if (frameMs >= 0)
    at(r.mutable_frame()->mutable_id()->mutable_created_at(), frameMs);
  if (steeringMs >= 0) {
    at(r.mutable_steering()->mutable_frame_ref()->mutable_created_at(),
       steeringMs);
  }
  return r;
}

TEST(GapWatchTest, ReportsJumpsAndOldSteering) {
  const struct {
    const char* name;
    std::vector<events::RecordMessage> records;
    std::vector<std::string> want;  // reports of the last record
  } cases[] = {
      {"steady",
       {Rec("s", "frame-1", 1000, 1000), Rec("s", "frame-2", 1050, 1050)},
       {}},
      {"id jumps",
       {Rec("s", "frame-3", 1000), Rec("s", "frame-6", 1050)},
       {"record set s: frame id jumps from frame-3 to frame-6 (2 missing)"}},
      {"id goes back",
       {Rec("s", "f9", 1000), Rec("s", "f7", 1050)},
       {"record set s: frame id goes back from f9 to f7"}},
      {"id repeats",
       {Rec("s", "f9", 1000), Rec("s", "f9", 1050)},
       {"record set s: frame id f9 repeats"}},
      {"other prefix or no number: no id check",
       {Rec("s", "a-1", 1000), Rec("s", "b-7", 1050), Rec("s", "cam", 1100)},
       {}},
      {"time jumps past the limit",
       {Rec("s", "frame-1", 1000), Rec("s", "frame-2", 2001)},
       {"record set s: frame time jumps 1.001 s to frame-2"}},
      {"time at the limit is fine",
       {Rec("s", "frame-1", 1000), Rec("s", "frame-2", 2000)},
       {}},
      {"time goes back",
       {Rec("s", "frame-1", 1000), Rec("s", "frame-2", 900)},
       {"record set s: frame time goes back 0.100 s to frame-2"}},
      {"a new record set starts afresh",
       {Rec("s", "frame-1", 1000), Rec("t", "frame-9", 9000)},
       {}},
      {"old steering",
       {Rec("s", "frame-1", 1000, 400)},
       {"record set s: steering 0.600 s older than frame frame-1"}},
      {"steering at the limit, or without a time",
       {Rec("s", "frame-1", 1000, 500), Rec("s", "frame-2", 1050)},
       {}},
      {"no frame times: ids only",
       {Rec("s", "frame-1", -1), Rec("s", "frame-3", -1, 0)},
       {"record set s: frame id jumps from frame-1 to frame-3 (1 missing)"}},
      {"ids from the bus are quoted",
       {Rec("s\n",
            "x\x1b"
            "1",
            1000),
        Rec("s\n",
            "x\x1b"
            "3",
            1050)},
       {"record set \"s\\n\": frame id jumps from \"x\\x1b1\" to "
        "\"x\\x1b3\" (1 missing)"}},
      {"two reports at once",
       {Rec("s", "frame-1", 1000), Rec("s", "frame-5", 5000, 1000)},
       {"record set s: frame id jumps from frame-1 to frame-5 (3 missing)",
        "record set s: frame time jumps 4.000 s to frame-5",
        "record set s: steering 4.000 s older than frame frame-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GapWatch watch({milliseconds(1000), milliseconds(500)});
    std::vector<std::string> got;
    for (const events::RecordMessage& r : c.records) got = watch.Check(r);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace drivlet::tools
