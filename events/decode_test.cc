// The decode edge cases, run through both decoders: the general one
// (Decode, with the exact encoding it gives) and, for frames, the frame view
// with the record built around it as a gather list. Both must give the same
// failure text, in input order, or the same record bytes.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/codec.h"
#include "events/events.pb.h"
#include "events/hex_testing.h"
#include "events/record.h"
#include "events/wire.h"

namespace drivlet::events {
namespace {

using hex::FromHex;
using hex::ToHex;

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

// What one decoder made of a payload: the failure text, or the message's
// text form and the hex of the payload as a record writes it (the frame or
// steering field of a record, or the switch message on its own).
struct Outcome {
  std::string err;
  std::string value;
  std::string out;
};

Outcome General(Kind kind, std::string_view payload) {
  auto msg = NewMessage(kind);
  std::string encoding;
  const base::Error err = Decode(payload, *msg, &encoding);
  if (err) return {err.Text(), "", ""};
  std::string out = encoding;
  if (kind == Kind::kSteering) out = RecordSteeringField(encoding);
  if (kind == Kind::kFrame) {
    out = FromHex("0a");
    wire::AppendVarint(out, encoding.size());
    out += encoding;
  }
  return {"", FormatValue(*msg), ToHex(out)};
}

// The frame field of the record that the view's gather list gives: the
// steering field is left empty here, and there is no record set.
Outcome View(std::string_view payload) {
  FrameView view;
  const base::Error err = DecodeFrameView(payload, view);
  if (err) return {err.Text(), "", ""};
  std::string joined;
  for (const base::Slice& s : RecordSlices(
           view, nullptr, std::make_shared<const std::string>(), nullptr)) {
    joined.append(s.bytes);
  }
  return {"", "", ToHex(joined)};
}

TEST(DecodeTest, DecodeThenEncode) {
  const struct {
    Kind kind;
    const char* in;     // payload, hex
    const char* value;  // the decoded message's text form
    const char* out;    // hex of the record field that carries it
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
      // A key in 6 to 10 bytes (the tenth at most 1) is a key.
      {Kind::kFrame, "92 80 80 80 80 00 02 ff d8", "frame: \"\\377\\330\"",
       "0a 04 12 02 ff d8"},
      {Kind::kFrame, "92 80 80 80 80 80 80 80 80 00 02 ff d8",
       "frame: \"\\377\\330\"", "0a 04 12 02 ff d8"},
      {Kind::kSteering, "8d 80 80 80 80 00 00 00 00 3f", "steering: 0.5",
       "12 05 0d 00 00 00 3f"},
      {Kind::kSwitch, "88 80 80 80 80 80 80 80 80 00 01", "enabled: true",
       "08 01"},
      // Unknown values stay as received; only their keys are rewritten.
      {Kind::kFrame, "12 02 ff d8 48 87 00", "frame: \"\\377\\330\" 9: 7",
       "0a 07 12 02 ff d8 48 87 00"},
      {Kind::kFrame, "4a 82 00 aa bb", "9: \"\\252\\273\"",
       "0a 05 4a 82 00 aa bb"},
      {Kind::kFrame, "4a 82 80 80 80 80 00 aa bb", "9: \"\\252\\273\"",
       "0a 09 4a 82 80 80 80 80 00 aa bb"},
      {Kind::kFrame, "4b 08 81 00 4c", "9 { 1: 1 }", "0a 05 4b 08 81 00 4c"},
      {Kind::kFrame, "c8 80 80 00 07", "9: 7", "0a 02 48 07"},
      // From field 16 on a key takes two bytes, from 2048 three.
      {Kind::kFrame, "12 01 aa a0 01 07 82 7d 00",
       "frame: \"\\252\" 20: 7 2000: \"\"", "0a 09 12 01 aa a0 01 07 82 7d 00"},
      {Kind::kFrame, "5b 88 80 00 01 dc 00", "11 { 1: 1 }",
       "0a 07 5b 88 80 00 01 dc 00"},
      {Kind::kSwitch, "08 01 48 ff ff ff ff ff ff ff ff ff 00",
       "enabled: true 9: 9223372036854775807",
       "08 01 48 ff ff ff ff ff ff ff ff ff 00"},
      // ... inside a reference too, and two references merge their unknown
      // fields in received order.
      {Kind::kFrame, "0a 04 a0 80 00 01", "id { 4: 1 }", "0a 04 0a 02 20 01"},
      {Kind::kFrame, "0a 02 20 01 0a 03 20 82 00", "id { 4: 1 4: 2 }",
       "0a 07 0a 05 20 01 20 82 00"},
      {Kind::kSteering, "1a 03 20 81 00", "frame_ref { 4: 1 }",
       "12 05 1a 03 20 81 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " [" + c.in + "]");
    const std::string payload = FromHex(c.in);
    const Outcome general = General(c.kind, payload);
    ASSERT_EQ(general.err, "");
    EXPECT_EQ(general.value, c.value);
    EXPECT_EQ(general.out, c.out);
    if (c.kind == Kind::kFrame) {
      const Outcome view = View(payload);
      ASSERT_EQ(view.err, "");
      EXPECT_EQ(view.out, c.out) << "the view";
    }
  }
}

TEST(DecodeTest, DecodeFailures) {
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
      {Kind::kFrame, "0a 06 0a 04 f4 90 80 80", utf8},  // U+110000
      {Kind::kSteering, "1a 03 0a 01 ff", utf8},
      // The first failure met decides.
      {Kind::kFrame, "0a 03 0a 01 ff 0e", utf8},
      {Kind::kFrame, "0e 0a 03 0a 01 ff", wire},
      {Kind::kFrame, "0a 10 0a 01 ff", wire},
      // The first fault in input order decides between the two texts.
      {Kind::kFrame, "00 00 0a 03 0a 01 ff", wire},
      {Kind::kFrame, "0a 04 12 02 c0 80 0e", utf8},
      {Kind::kFrame, "0a 05 0a 03 ed bf bf 0e", utf8},
      {Kind::kFrame, "5b 64 5c 0a 03 0a 01 ff", wire},
      {Kind::kFrame, "0a 03 0a 01 ff 5b 64", utf8},
      {Kind::kSwitch, "08 ff ff ff ff ff ff ff ff ff 02", wire},
      {Kind::kSwitch, "08 ff ff ff ff ff ff ff ff ff 02 0a 01 ff", wire},
      // A long key is still cut short by the end of the input.
      {Kind::kFrame, "92 80 80 80 80", wire},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " [" + c.in + "]");
    const std::string payload = FromHex(c.in);
    EXPECT_EQ(General(c.kind, payload).err, c.want);
    if (c.kind == Kind::kFrame) {
      EXPECT_EQ(View(payload).err, c.want) << "the view";
    }
  }
}

// Unknown groups nest as deep as the payload allows. The walk keeps its
// open groups on a heap stack, so a depth that would overflow a recursive
// parser's stack decodes, and the group comes out as received.
TEST(DecodeTest, UnknownGroupsNestWithoutALimit) {
  constexpr size_t kDepth = 1 << 20;
  const std::string group =
      std::string(kDepth, '\x5b') + std::string(kDepth, '\x5c');
  const struct {
    Kind kind;
    std::string payload;
    std::string want;  // the record field, hex
  } cases[] = {
      {Kind::kSwitch, FromHex("08 01") + group,
       ToHex(FromHex("08 01") + group)},
      {Kind::kFrame, group + FromHex("12 01 aa"),
       ToHex(FromHex("0a 83 80 80 01 12 01 aa") + group)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KindName(c.kind));
    const Outcome general = General(c.kind, c.payload);
    ASSERT_EQ(general.err, "");
    EXPECT_TRUE(general.out == c.want) << "general decoder";
    // The message keeps its declared fields even where its own store
    // cannot hold a group this deep.
    EXPECT_EQ(general.value,
              c.kind == Kind::kSwitch ? "enabled: true" : "frame: \"\\252\"");
    if (c.kind == Kind::kFrame) {
      EXPECT_TRUE(View(c.payload).out == c.want) << "the view";
    }
  }
  // One end-group key short: the group never ends.
  EXPECT_EQ(General(Kind::kFrame, group.substr(1)).err, kWireFormatError);
  EXPECT_EQ(View(group.substr(0, group.size() - 1)).err, kWireFormatError);
}

// The messages that the service passes on but does not read: int32 and enum
// values keep their low 32 bits and a negative one is written in ten bytes,
// repeated sub-messages stay apart while singular ones merge.
TEST(DecodeTest, OtherMessagesReencodeExactly) {
  const struct {
    const google::protobuf::Message& type;
    const char* in;
    const char* want;
  } cases[] = {
      {Object::default_instance(), "10 ff ff ff ff 0f",
       "10 ff ff ff ff ff ff ff ff ff 01"},
      {Object::default_instance(), "10 80 80 80 80 10", ""},
      {Object::default_instance(), "28 07 08 02 35 00 00 80 3f 28 00",
       "08 02 35 00 00 80 3f"},
      {DriveModeMessage::default_instance(), "08 ff ff ff ff 0f",
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {ObjectsMessage::default_instance(), "0a 02 10 01 12 00 0a 02 10 02",
       "0a 02 10 01 0a 02 10 02 12 00"},
      {RoadMessage::default_instance(), "12 02 10 01 12 02 18 02 0a 00",
       "0a 00 12 04 10 01 18 02"},
      {Ellipse::default_instance(), "0a 02 08 01 0a 02 10 02 25 00 00 00 00",
       "0a 04 08 01 10 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.GetDescriptor()->name() + " [" + c.in + "]");
    std::unique_ptr<google::protobuf::Message> msg(c.type.New());
    std::string encoding;
    const base::Error err = Decode(FromHex(c.in), *msg, &encoding);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ToHex(encoding), c.want);
    // On such canonical results the library agrees byte for byte.
    EXPECT_EQ(ToHex(msg->SerializeAsString()), c.want);
  }
}

// The re-encoder handles the kinds of field the schema has; a field of
// another kind (a repeated scalar, an optional, a oneof, a message that
// holds itself) would need work there first.
TEST(DecodeTest, ReencoderCoversTheWholeSchema) {
  const google::protobuf::FileDescriptor& file =
      *FrameMessage::descriptor()->file();
  for (int i = 0; i < file.message_type_count(); ++i) {
    SCOPED_TRACE(file.message_type(i)->name());
    EXPECT_TRUE(wire::Covers(*file.message_type(i)));
  }
}

}  // namespace
}  // namespace drivlet::events
