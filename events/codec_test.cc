// Tests of the event codec: damaged payloads, record encodings, names and
// text forms. The decode edge cases are in decode_test.cc.
#include "events/codec.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "events/hex_testing.h"

namespace drivlet::events {
namespace {

using hex::FromHex;
using hex::ToHex;

// A damage fixture over one frame payload whose top-level field boundaries
// are known: cuts and changed bytes never crash the decoder, a cut decodes
// only at a boundary, and whatever decodes re-encodes stably.
class DamagedFrameTest : public testing::Test {
 protected:
  // Each Append ends at a field boundary: the offsets are 20, 30, 33, 42 and 46 of a 46-byte
  // payload. The group counts as one field, because a cut inside it leaves it open.
  void SetUp() override {
    Append("0a 12 0a 03 63 61 6d 12 03 66 2d 31 1a 06 08 e4 0f 10 c8 01");
    Append("12 08 ff d8 ff e0 00 10 4a 46");
    Append("48 87 01");                    // an undeclared varint
    Append("5b 08 01 4d 01 02 03 04 5c");  // an undeclared group
    Append("12 02 ff d9");  // the frame again: the later bytes win
  }
  // Takes exactly one top-level field: only the end of what is added is noted, so a second field
  // inside would make a valid cut look like a failure.
  void Append(std::string_view hex) {
    payload += FromHex(hex);
    boundaries.push_back(payload.size());
  }
  bool AtBoundary(size_t n) const {
    return n == 0 || std::find(boundaries.begin(), boundaries.end(), n) !=
                         boundaries.end();
  }
  std::string payload;
  std::vector<size_t> boundaries;
};

TEST_F(DamagedFrameTest, Truncate) {
  // Runs from the empty prefix to the whole payload, 47 cuts. At 36 bytes a field inside the
  // undeclared group is complete, but the group is not closed, so the cut must fail.
  for (size_t n = 0; n <= payload.size(); ++n) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    FrameMessage msg;
    const base::Error err = Decode(payload.substr(0, n), msg);
    EXPECT_EQ(err.Text(), AtBoundary(n) ? "" : kWireFormatError);
  }
}

TEST_F(DamagedFrameTest, SetByte) {
  const char values[] = {'\x00', '\x01', '\x07', '\x0c',
                         '\x7f', '\x80', '\xc0', '\xff'};
  // 46 positions with 8 values each give 368 payloads. A changed byte may still decode, to another
  // message, so the test does not say which ones fail.
  for (size_t i = 0; i < payload.size(); ++i) {
    for (const char v : values) {
      std::string damaged = payload;
      damaged[i] = v;
      SCOPED_TRACE("byte " + std::to_string(i) + " = " + ToHex({&v, 1}));
      FrameMessage msg;
      const base::Error err = Decode(damaged, msg);
      if (err) {
        EXPECT_TRUE(err.Text() == kWireFormatError ||
                    err.Text() == kInvalidUtf8Error)
            << err.Text();
        continue;
      }
      // Compared with its own second round and not with the damaged bytes, whose field order or
      // key lengths may differ from what Encode writes. Encoding must not fail here, since Decode
      // has already refused strings that are not UTF-8.
      auto [once, err1] = Encode(msg);
      ASSERT_FALSE(err1) << err1.Text();
      FrameMessage again;
      ASSERT_FALSE(Decode(once, again));
      EXPECT_EQ(ToHex(Encode(again).value), ToHex(once));
    }
  }
}

// The record the stack's examples use: frame bytes FF D8, steering 0.5.
RecordMessage ExampleRecord(std::string recordSet) {
  RecordMessage record;
  record.mutable_frame()->set_frame(FromHex("ff d8"));
  record.mutable_steering()->set_steering(0.5f);
  record.set_recordset(std::move(recordSet));
  return record;
}

TEST(CodecTest, EncodeWorkedExamples) {
  SwitchRecordMessage on;
  on.set_enabled(true);
  SteeringMessage steering;
  steering.set_steering(0.5f);
  SteeringMessage negativeZero;
  // Equal to 0 in a comparison, but its sign bit is set, so it is written, while a positive zero
  // would be left out.
  negativeZero.set_steering(-0.0f);
  RecordMessage emptyParts;
  // Calling the mutable accessor is enough to make a part present: two empty parts give 0a 00 12
  // 00, where the untouched record gives no bytes.
  emptyParts.mutable_frame();
  emptyParts.mutable_steering();
  RecordMessage frameOnly;
  // Lengths are written low seven bits first: 300 = 2 * 128 + 44 gives ac 02. The frame message
  // adds a key and two length bytes, and 303 = 2 * 128 + 47 gives af 02.
  frameOnly.mutable_frame()->set_frame(std::string(300, 'x'));
  const struct {
    const char* name;
    const google::protobuf::Message& msg;
    std::string want;
  } cases[] = {
      {"switch on", on, "08 01"},
      {"switch off", SwitchRecordMessage(), ""},
      {"steering 0.5", steering, "0d 00 00 00 3f"},
      {"steering -0.0", negativeZero, "0d 00 00 00 80"},
      {"record", ExampleRecord("202612310616-1"),
       "0a 04 12 02 ff d8 12 05 0d 00 00 00 3f 1a 0e " +
           ToHex("202612310616-1")},
      {"record with empty parts", emptyParts, "0a 00 12 00"},
      {"empty record", RecordMessage(), ""},
      // Lengths past 127 take two bytes: 303 and 300.
      {"long frame", frameOnly,
       "0a af 02 12 ac 02 " + ToHex(std::string(300, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bytes, err] = Encode(c.msg);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ToHex(bytes), c.want);
  }
}

// Records of camera-frame size: long fields before and after the image, and
// images around the encoder's internal block sizes, give the same bytes as
// the library's own serialisation.
TEST(CodecTest, EncodeLargeRecords) {
  const struct {
    const char* name;
    // The first three sizes lie just below, at and above the 4096-byte scratch block of the
    // encoder's stream, where a byte could be lost or doubled.
    size_t frameBytes;
    size_t nameBytes;  // of the frame reference, written before the image
  } cases[] = {
      {"4 KiB less one", 4095, 0},
      {"4 KiB", 4096, 0},
      {"4 KiB and one", 4097, 0},
      {"100 KiB", 100 << 10, 0},
      {"2 MiB and one", (2 << 20) + 1, 0},
      {"long name, short image", 10, 5000},
      {"long name, long image", 200 << 10, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordMessage record = ExampleRecord("202612310616-1");
    std::string image(c.frameBytes, '\0');
    for (size_t i = 0; i < image.size(); ++i) {
      // The first term repeats every 256 bytes, so alone it would hide swapped or repeated 4 KiB
      // blocks. The second shifts each block by one: byte 0 is 0 and byte 4096 is 1.
      image[i] = static_cast<char>(i * 131 + i / 4096);
    }
    record.mutable_frame()->set_frame(std::move(image));
    record.mutable_frame()->mutable_id()->set_name(
        std::string(c.nameBytes, 'n'));
    record.mutable_frame()->mutable_id()->set_id("frame-7");
    record.mutable_steering()->mutable_frame_ref()->set_name(
        std::string(c.nameBytes, 's'));
    auto [bytes, err] = Encode(record);
    ASSERT_FALSE(err) << err.Text();
    const std::string want = record.SerializeAsString();
    // Has to stop the test on a difference, since std::mismatch below reads want for as many bytes
    // as the output has.
    ASSERT_EQ(bytes.size(), want.size());
    EXPECT_TRUE(bytes == want)
        << "first difference at byte "
        << std::mismatch(bytes.begin(), bytes.end(), want.begin()).first -
               bytes.begin();
  }
}

TEST(CodecTest, EncodeRefusesInvalidUtf8) {
  const struct {
    const char* name;
    // Spoils one string field of a fresh valid record, so the error can come from that field only.
    void (*damage)(RecordMessage&);
  } cases[] = {
      {"frame reference name",
       [](RecordMessage& r) {
         r.mutable_frame()->mutable_id()->set_name("\xff");
       }},
      {"frame reference id",
       [](RecordMessage& r) {
         r.mutable_frame()->mutable_id()->set_id("a\xc0\x80");
       }},
      {"steering reference name",
       [](RecordMessage& r) {
         r.mutable_steering()->mutable_frame_ref()->set_name("\xed\xa0\x80");
       }},
      {"record set", [](RecordMessage& r) { r.set_recordset("1-\xfe"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordMessage record = ExampleRecord("202612310616-1");
    c.damage(record);
    // The library reports bad UTF-8 to its log, which by default is stderr. The captured text
    // stays empty only while the codec's own log handler is installed.
    testing::internal::CaptureStderr();
    auto [bytes, err] = Encode(record);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.Text(), kInvalidUtf8Error);
    EXPECT_EQ(stderrText, "") << "the library must stay quiet";
  }
  // The same bytes in the frame are accepted.
  RecordMessage record = ExampleRecord("202612310616-1");
  // A bytes field, which may hold anything; only string fields are checked.
  record.mutable_frame()->set_frame("\xff\xc0\x80");
  EXPECT_FALSE(Encode(record).err);
}

TEST(CodecTest, DecodeAsStartsFromAnEmptyMessage) {
  auto [first, err] = DecodeAs<FrameMessage>(FromHex("12 01 aa 48 07"));
  ASSERT_FALSE(err) << err.Text();
  // The first message had a frame and an undeclared field. Neither may show up here: the frame is
  // empty and the re-encoding is the two input bytes.
  auto [second, err2] = DecodeAs<FrameMessage>(FromHex("0a 00"));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(second->has_id());
  EXPECT_EQ(second->frame(), "");
  EXPECT_EQ(ToHex(Encode(*second).value), "0a 00");

  auto [bad, badErr] = DecodeAs<SwitchRecordMessage>(FromHex("08"));
  EXPECT_EQ(badErr.Text(), kWireFormatError);
  EXPECT_EQ(bad, nullptr);
}

TEST(CodecTest, TypeNamesAndValues) {
  EXPECT_EQ(base::Sprintf("unable to unmarshal protobuf %T: %v",
                          SwitchRecordMessage::default_instance(),
                          base::NewError(kWireFormatError)),
            "unable to unmarshal protobuf events.SwitchRecordMessage: proto: "
            "cannot parse invalid wire-format data");
  const struct {
    const google::protobuf::Message& msg;
    const char* want;
  } names[] = {
      {SteeringMessage::default_instance(), "events.SteeringMessage"},
      {FrameMessage::default_instance(), "events.FrameMessage"},
      {RecordMessage::default_instance(), "events.RecordMessage"},
      {FrameRef::default_instance(), "events.FrameRef"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(DiagnosticTypeName(c.msg), c.want);
  }

  RecordMessage record = ExampleRecord("202612310616-1");
  record.mutable_frame()->mutable_id()->set_id("cam-7");
  // 1 MiB, of which the text form keeps 64 bytes. At four characters for each escaped byte that is
  // 256, so the whole text stays under 1000 with the other fields.
  record.mutable_frame()->set_frame(std::string(1 << 20, '\x01'));
  const std::string text = base::Sprintf("%v", record);
  SCOPED_TRACE(text);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("id: \"cam-7\""), std::string::npos);
  EXPECT_NE(text.find("steering { steering: 0.5 }"), std::string::npos);
  EXPECT_NE(text.find("recordSet: \"202612310616-1\""), std::string::npos);
  EXPECT_LT(text.size(), 1000u) << "the image is cut short";
}

TEST(CodecTest, EnumValueNames) {
  const struct {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* want;
  } cases[] = {
      {DriveMode_descriptor(), 0, "INVALID"},
      {DriveMode_descriptor(), 1, "USER"},
      {DriveMode_descriptor(), 2, "PILOT"},
      {DriveMode_descriptor(), 3, "3"},
      {TypeObject_descriptor(), 0, "ANY"},
      {TypeObject_descriptor(), 1, "CAR"},
      {TypeObject_descriptor(), 2, "BUMP"},
      {TypeObject_descriptor(), 3, "PLOT"},
      {TypeObject_descriptor(), -1, "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EnumValueName(*c.type, c.number), c.want);
  }
  // An enum field keeps a number outside its table, and the text form shows
  // it by number.
  auto [mode, err] = DecodeAs<DriveModeMessage>(FromHex("08 07"));
  ASSERT_FALSE(err) << err.Text();
  // 7 has no name in the enum, yet it is neither refused nor set to 0, and it encodes back to the
  // same two bytes.
  EXPECT_EQ(mode->drive_mode(), 7);
  EXPECT_EQ(ToHex(Encode(*mode).value), "08 07");
}

// Records on several threads share one steering message, as the recorder's
// do, while other threads' records fail to encode: each gets its own result.
TEST(CodecConcurrencyTest, EncodesShareOneSteeringMessage) {
  auto steering = std::make_shared<SteeringMessage>();
  steering->set_steering(0.25f);
  steering->mutable_frame_ref()->set_id("frame-1");
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  // One slot for each thread, sized before any starts, so they write without a lock. The main
  // thread reads them after the joins.
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && faults[t].empty(); ++i) {
        RecordMessage record;
        record.mutable_frame()->set_frame("\xff\xd8");
        record.set_recordset(t % 2 ? "1-\xff" : "1-1");
        // Lends the shared message without a copy. The record would delete it when destroyed, so
        // the release below has to come before the end of the round, whether or not the encoding
        // failed.
        record.unsafe_arena_set_allocated_steering(steering.get());
        auto [bytes, err] = Encode(record);
        record.unsafe_arena_release_steering();
        const bool wantErr = t % 2;
        if (static_cast<bool>(err) != wantErr) {
          faults[t] = "round " + std::to_string(i) + ": " + err.Text();
        }
        // A failed encode gives empty bytes, which decode to an empty record, so the contents are
        // compared in the other case only. back is null when decoding fails, hence decodeErr is
        // tested first.
        auto [back, decodeErr] = DecodeAs<RecordMessage>(bytes);
        if (!wantErr &&
            (decodeErr || back->steering().frame_ref().id() != "frame-1")) {
          faults[t] = "round " + std::to_string(i) + ": bad bytes";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << t;
}

}  // namespace
}  // namespace drivlet::events
