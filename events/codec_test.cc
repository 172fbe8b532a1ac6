// Tests of the event codec: decoding with the failure texts, re-encoding of
// decoded messages, record encodings, names and text forms.
#include "events/codec.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"

namespace drivlet::events {
namespace {

std::string FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

enum class Kind { kSwitch, kSteering, kFrame };

std::unique_ptr<google::protobuf::Message> NewMessage(Kind kind) {
  switch (kind) {
    case Kind::kSwitch:
      return std::make_unique<SwitchRecordMessage>();
    case Kind::kSteering:
      return std::make_unique<SteeringMessage>();
    case Kind::kFrame:
      break;
  }
  return std::make_unique<FrameMessage>();
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kSwitch:
      return "switch";
    case Kind::kSteering:
      return "steering";
    case Kind::kFrame:
      break;
  }
  return "frame";
}

// The payload as the record writes it: the frame or steering message inside
// a record, or the switch message on its own.
std::string RecordHex(Kind kind, const google::protobuf::Message& msg) {
  RecordMessage record;
  if (kind == Kind::kSwitch) {
    auto [bytes, err] = Encode(msg);
    EXPECT_FALSE(err) << err.Text();
    return ToHex(bytes);
  }
  if (kind == Kind::kFrame) {
    record.mutable_frame()->CopyFrom(msg);
  } else {
    record.mutable_steering()->CopyFrom(msg);
  }
  auto [bytes, err] = Encode(record);
  EXPECT_FALSE(err) << err.Text();
  return ToHex(bytes);
}

TEST(CodecTest, DecodeThenEncode) {
  const struct {
    Kind kind;
    const char* in;     // payload, hex
    const char* value;  // the decoded message's text form
    const char* out;    // hex of the record that carries it
  } cases[] = {
      // An empty payload: every field zero or absent.
      {Kind::kSwitch, "", "", ""},
      {Kind::kSteering, "", "", "12 00"},
      {Kind::kFrame, "", "", "0a 00"},
      // Any non-zero varint is true, written back as 1.
      {Kind::kSwitch, "08 01", "enabled: true", "08 01"},
      {Kind::kSwitch, "08 02", "enabled: true", "08 01"},
      {Kind::kSwitch, "08 80 01", "enabled: true", "08 01"},
      {Kind::kSwitch, "08 ff ff ff ff ff ff ff ff ff 01", "enabled: true",
       "08 01"},
      {Kind::kSwitch, "08 00", "", ""},
      {Kind::kSwitch, "08 81 00", "enabled: true", "08 01"},
      // A later occurrence replaces the earlier value.
      {Kind::kSwitch, "08 01 08 00", "", ""},
      // Field 1 sent length-delimited goes to the unknown-field store.
      {Kind::kSwitch, "0a 01 01", "1: \"\\001\"", "0a 01 01"},
      {Kind::kSwitch, "08 01 0a 01 01", "enabled: true 1: \"\\001\"",
       "08 01 0a 01 01"},
      // Unknown bytes are never tested as UTF-8.
      {Kind::kSwitch, "0a 01 ff", "1: \"\\377\"", "0a 01 ff"},
      // An undeclared field after the frame bytes stays after them.
      {Kind::kFrame, "12 02 ff d8 48 07", "frame: \"\\377\\330\" 9: 7",
       "0a 06 12 02 ff d8 48 07"},
      // Unknown fields move after the declared ones, in the order received.
      {Kind::kFrame, "48 07 12 01 aa 50 01", "frame: \"\\252\" 9: 7 10: 1",
       "0a 07 12 01 aa 48 07 50 01"},
      // Declared fields in ascending order; an empty reference stays present.
      {Kind::kFrame, "12 02 ff d8 0a 00", "id { } frame: \"\\377\\330\"",
       "0a 06 0a 00 12 02 ff d8"},
      // The second frame bytes win; two references merge into one.
      {Kind::kFrame, "12 01 aa 12 01 bb", "frame: \"\\273\"", "0a 03 12 01 bb"},
      {Kind::kFrame, "0a 03 0a 01 61 0a 03 12 01 62",
       "id { name: \"a\" id: \"b\" }", "0a 08 0a 06 0a 01 61 12 01 62"},
      {Kind::kFrame, "0a 05 0a 01 61 12 00 0a 03 0a 01 62",
       "id { name: \"b\" }", "0a 05 0a 03 0a 01 62"},
      {Kind::kFrame, "0a 04 1a 02 08 05 0a 04 1a 02 10 07",
       "id { created_at { seconds: 5 nanos: 7 } }",
       "0a 08 0a 06 1a 04 08 05 10 07"},
      // Frame bytes are not tested as UTF-8; an empty timestamp stays.
      {Kind::kFrame, "12 01 ff 0a 02 1a 00",
       "id { created_at { } } frame: "
       "\"\\377\"",
       "0a 07 0a 02 1a 00 12 01 ff"},
      // Empty strings and bytes are dropped.
      {Kind::kFrame, "12 00 0a 02 0a 00", "id { }", "0a 02 0a 00"},
      // Lengths written with more bytes than needed come out minimal.
      {Kind::kFrame, "12 82 00 ff d8", "frame: \"\\377\\330\"",
       "0a 04 12 02 ff d8"},
      // Floats keep their bit pattern; only +0.0 is left out.
      {Kind::kSteering, "0d 00 00 00 80", "steering: -0",
       "12 05 0d 00 00 00 80"},
      {Kind::kSteering, "0d 00 00 00 00", "", "12 00"},
      {Kind::kSteering, "0d 00 00 00 3f 15 00 00 00 00", "steering: 0.5",
       "12 05 0d 00 00 00 3f"},
      {Kind::kSteering, "0d 01 00 c0 7f", "steering: nan",
       "12 05 0d 01 00 c0 7f"},
      {Kind::kSteering, "0d ff ff ff ff", "steering: nan",
       "12 05 0d ff ff ff ff"},
      {Kind::kSteering, "15 00 00 80 40 0d 00 00 00 3f",
       "steering: 0.5 confidence: 4", "12 0a 0d 00 00 00 3f 15 00 00 80 40"},
      // A declared field with the wrong wire type keeps its earlier value.
      {Kind::kSteering, "0d 00 00 00 3f 08 05", "steering: 0.5 1: 5",
       "12 07 0d 00 00 00 3f 08 05"},
      {Kind::kSteering, "08 05", "1: 5", "12 02 08 05"},
      {Kind::kSteering, "1a 03 0a 01 61", "frame_ref { name: \"a\" }",
       "12 05 1a 03 0a 01 61"},
      // Unknown fields inside a sub-message stay inside it.
      {Kind::kFrame, "0a 02 20 01", "id { 4: 1 }", "0a 04 0a 02 20 01"},
      {Kind::kFrame, "0a 02 08 01", "id { 1: 1 }", "0a 04 0a 02 08 01"},
      // The reserved numbers are just undeclared numbers.
      {Kind::kFrame, "e0 c2 09 01", "19500: 1", "0a 04 e0 c2 09 01"},
      {Kind::kSwitch, "c0 a3 09 01 fa e1 09 00", "19000: 1 19999: \"\"",
       "c0 a3 09 01 fa e1 09 00"},
      // The highest field number.
      {Kind::kSwitch, "f8 ff ff ff 0f 01", "536870911: 1", "f8 ff ff ff 0f 01"},
      // 64-bit, 32-bit and group values are skipped whole.
      {Kind::kSwitch, "49 01 02 03 04 05 06 07 08", "9: 0x0807060504030201",
       "49 01 02 03 04 05 06 07 08"},
      {Kind::kSwitch, "4d 01 02 03 04", "9: 0x04030201", "4d 01 02 03 04"},
      {Kind::kSwitch, "5b 08 01 5c", "11 { 1: 1 }", "5b 08 01 5c"},
      {Kind::kSwitch, "5b 63 08 01 64 5c", "11 { 12 { 1: 1 } }",
       "5b 63 08 01 64 5c"},
      {Kind::kFrame, "5b 5c 12 01 aa", "frame: \"\\252\" 11 { }",
       "0a 05 12 01 aa 5b 5c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " [" + c.in + "]");
    auto msg = NewMessage(c.kind);
    const base::Error err = Decode(FromHex(c.in), *msg);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(FormatValue(*msg), c.value);
    EXPECT_EQ(RecordHex(c.kind, *msg), c.out);
  }
}

TEST(CodecTest, DecodeFailures) {
  const std::string wire = kWireFormatError;
  const std::string utf8 = kInvalidUtf8Error;
  const struct {
    Kind kind;
    const char* in;
    const std::string& want;
  } cases[] = {
      // A key that is not a complete varint of at most ten bytes.
      {Kind::kSwitch, "80", wire},
      {Kind::kFrame, "12 01 aa 88", wire},
      {Kind::kSwitch, "ff ff ff ff ff ff ff ff ff ff 01", wire},
      {Kind::kSwitch, "88 80 80 80 80 80 80 80 80 02", wire},
      // Field number 0, or above 2^29 - 1.
      {Kind::kFrame, "00", wire},
      {Kind::kSwitch, "00 01", wire},
      {Kind::kSwitch, "02 00", wire},
      {Kind::kFrame, "0a 02 00 00", wire},
      {Kind::kSwitch, "80 80 80 80 10 01", wire},
      {Kind::kSwitch, "f8 ff ff ff 1f 01", wire},
      {Kind::kSwitch, "88 80 80 80 10 01", wire},
      {Kind::kSwitch, "88 80 80 80 80 80 80 80 80 01 01", wire},
      // Wire types 6 and 7.
      {Kind::kSwitch, "0e", wire},
      {Kind::kSwitch, "0f 00", wire},
      {Kind::kSteering, "4e 00", wire},
      {Kind::kFrame, "0a 01 17", wire},
      // An end-group key with no open group of its number.
      {Kind::kSwitch, "0c", wire},
      {Kind::kSwitch, "08 01 5c", wire},
      {Kind::kFrame, "0a 01 0c", wire},
      {Kind::kSwitch, "5b 64", wire},
      {Kind::kSwitch, "5b 63 5c 64", wire},
      // A start-group key whose end-group key never comes.
      {Kind::kSwitch, "5b", wire},
      {Kind::kSwitch, "5b 08 01", wire},
      {Kind::kFrame, "0a 02 5b 08 5c", wire},
      // Values cut short by the end of the input.
      {Kind::kSwitch, "08", wire},
      {Kind::kSwitch, "08 80", wire},
      {Kind::kSwitch, "08 ff ff ff ff ff ff ff ff ff", wire},
      {Kind::kSteering, "0d 00 00", wire},
      {Kind::kSwitch, "49 01 02 03", wire},
      {Kind::kFrame, "12", wire},
      {Kind::kFrame, "12 80", wire},
      {Kind::kFrame, "12 04 ff d8", wire},
      {Kind::kFrame, "0a 05 0a 01 61", wire},
      // ... or by the end of the enclosing sub-message.
      {Kind::kFrame, "0a 02 12 05 61 61 61 61 61", wire},
      {Kind::kFrame, "0a 01 20 01", wire},
      {Kind::kSteering, "1a 03 1a 02 08 05", wire},
      {Kind::kFrame, "0a 04 1a 01 08 01", wire},
      // A string that is not valid UTF-8, at any depth.
      {Kind::kFrame, "0a 03 0a 01 ff", utf8},
      {Kind::kFrame, "0a 03 12 01 ff", utf8},
      {Kind::kFrame, "12 01 ff 0a 04 12 02 c0 80", utf8},
      {Kind::kFrame, "0a 05 0a 03 ed a0 80", utf8},
      {Kind::kSteering, "1a 03 0a 01 ff", utf8},
      // The first failure met decides.
      {Kind::kFrame, "0a 03 0a 01 ff 0e", utf8},
      {Kind::kFrame, "0e 0a 03 0a 01 ff", wire},
      {Kind::kFrame, "0a 10 0a 01 ff", wire},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " [" + c.in + "]");
    auto msg = NewMessage(c.kind);
    const base::Error err = Decode(FromHex(c.in), *msg);
    EXPECT_EQ(err.Text(), c.want);
  }
}

// A damage fixture over one frame payload whose top-level field boundaries
// are known: cuts and changed bytes never crash the decoder, a cut decodes
// only at a boundary, and whatever decodes re-encodes stably.
class DamagedFrameTest : public testing::Test {
 protected:
  void SetUp() override {
    Append("0a 12 0a 03 63 61 6d 12 03 66 2d 31 1a 06 08 e4 0f 10 c8 01");
    Append("12 08 ff d8 ff e0 00 10 4a 46");
    Append("48 87 01");                    // an undeclared varint
    Append("5b 08 01 4d 01 02 03 04 5c");  // an undeclared group
    Append("12 02 ff d9");  // the frame again: the later bytes win
  }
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
  negativeZero.set_steering(-0.0f);
  RecordMessage emptyParts;
  emptyParts.mutable_frame();
  emptyParts.mutable_steering();
  RecordMessage frameOnly;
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
    testing::internal::CaptureStderr();
    auto [bytes, err] = Encode(record);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.Text(), kInvalidUtf8Error);
    EXPECT_EQ(stderrText, "") << "the library must stay quiet";
  }
  // The same bytes in the frame are accepted.
  RecordMessage record = ExampleRecord("202612310616-1");
  record.mutable_frame()->set_frame("\xff\xc0\x80");
  EXPECT_FALSE(Encode(record).err);
}

TEST(CodecTest, DecodeAsStartsFromAnEmptyMessage) {
  auto [first, err] = DecodeAs<FrameMessage>(FromHex("12 01 aa 48 07"));
  ASSERT_FALSE(err) << err.Text();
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
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && faults[t].empty(); ++i) {
        RecordMessage record;
        record.mutable_frame()->set_frame("\xff\xd8");
        record.set_recordset(t % 2 ? "1-\xff" : "1-1");
        record.unsafe_arena_set_allocated_steering(steering.get());
        auto [bytes, err] = Encode(record);
        record.unsafe_arena_release_steering();
        const bool wantErr = t % 2;
        if (static_cast<bool>(err) != wantErr) {
          faults[t] = "round " + std::to_string(i) + ": " + err.Text();
        }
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
