// Tests that fail when the schema gains a field that the hand-placed parts
// of the record path do not handle: the frame view and the record's
// gather list place the frame's and the record's fields by number, where
// the general decoder follows the descriptor.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "events/codec.h"
#include "events/events.pb.h"
#include "events/hex_testing.h"
#include "events/record.h"
#include "events/wire.h"

namespace drivlet::events {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using hex::FromHex;
using hex::ToHex;

void FillEveryField(Message& msg, int seed);

// Sets field of msg (adds one element to a repeated one) to a value that
// is not the default and differs with seed, its sub-messages filled whole.
void FillField(Message& msg, const FieldDescriptor& f, int seed) {
  const google::protobuf::Reflection& r = *msg.GetReflection();
  const int v = seed * 100 + f.number();
  const std::string text = "s" + std::to_string(v);
  const bool rep = f.is_repeated();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      rep ? r.AddInt32(&msg, &f, v) : r.SetInt32(&msg, &f, v);
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      rep ? r.AddInt64(&msg, &f, v) : r.SetInt64(&msg, &f, v);
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      rep ? r.AddUInt32(&msg, &f, v) : r.SetUInt32(&msg, &f, v);
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      rep ? r.AddUInt64(&msg, &f, v) : r.SetUInt64(&msg, &f, v);
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      rep ? r.AddFloat(&msg, &f, v) : r.SetFloat(&msg, &f, v);
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      rep ? r.AddDouble(&msg, &f, v) : r.SetDouble(&msg, &f, v);
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      // Two occurrences of a bool differ only when one is false.
      rep ? r.AddBool(&msg, &f, seed == 1) : r.SetBool(&msg, &f, seed == 1);
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      rep ? r.AddEnumValue(&msg, &f, v) : r.SetEnumValue(&msg, &f, v);
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      rep ? r.AddString(&msg, &f, text) : r.SetString(&msg, &f, text);
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      FillEveryField(
          rep ? *r.AddMessage(&msg, &f) : *r.MutableMessage(&msg, &f), seed);
      return;
  }
  ADD_FAILURE() << "no value for " << f.full_name();
}

void FillEveryField(Message& msg, int seed) {
  const google::protobuf::Descriptor& d = *msg.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) FillField(msg, *d.field(i), seed);
}

// Each declared field of type as a message of its own encodes it, in
// descending number order: the reverse of the order an encoder writes.
std::string EveryFieldBackwards(const Message& type, int seed) {
  const google::protobuf::Descriptor& d = *type.GetDescriptor();
  std::string out;
  for (int i = d.field_count() - 1; i >= 0; --i) {
    std::unique_ptr<Message> one(type.New());
    FillField(*one, *d.field(i), seed);
    out += one->SerializeAsString();
  }
  return out;
}

std::string Joined(const base::Slices& slices) {
  std::string out;
  for (const base::Slice& s : slices) out.append(s.bytes);
  return out;
}

// Every frame field, twice and out of order, with unknown fields of two-
// and three-byte keys between: the record the view builds is the one the
// descriptor-driven decoder gives. A field added to FrameMessage and not
// placed by the view comes out in the wrong place or twice.
TEST(RecordSchemaTest, TheFrameViewPlacesEveryFrameField) {
  ASSERT_TRUE(FrameMessage::descriptor()->field_count() > 0);
  const std::string payload =
      EveryFieldBackwards(FrameMessage::default_instance(), 1) +
      FromHex("a0 01 07") +  // field 20, varint
      EveryFieldBackwards(FrameMessage::default_instance(), 2) +
      FromHex("82 7d 02 aa bb");  // field 2000, two bytes

  FrameMessage general;
  std::string encoding;
  const base::Error err = Decode(payload, general, &encoding);
  ASSERT_FALSE(err) << err.Text();
  std::string want;
  wire::AppendLengthDelimited(want, RecordMessage::kFrameFieldNumber, encoding);
  want += RecordSteeringField("");

  FrameView view;
  ASSERT_FALSE(DecodeFrameView(payload, view));
  const std::string got = Joined(RecordSlices(
      view, nullptr,
      std::make_shared<const std::string>(RecordSteeringField("")), nullptr));
  EXPECT_EQ(ToHex(got), ToHex(want));
  EXPECT_EQ(FrameRefId(view), general.id().id());
}

// A record filled in every field, at every depth: the gather list built
// from its frame, steering and record set is what the library encodes. A
// field added to RecordMessage is one the gather list never writes.
TEST(RecordSchemaTest, TheGatherListWritesEveryRecordField) {
  RecordMessage record;
  FillEveryField(record, 1);
  FrameView view;
  const std::string frame = record.frame().SerializeAsString();
  ASSERT_FALSE(DecodeFrameView(frame, view));
  const std::string got = Joined(RecordSlices(
      view, nullptr,
      std::make_shared<const std::string>(
          RecordSteeringField(record.steering().SerializeAsString())),
      std::make_shared<const std::string>(RecordSetField(record.recordset()))));
  EXPECT_EQ(ToHex(got), ToHex(record.SerializeAsString()));
}

// The split leaves the record as decoding gives it, less the image, with
// every field of the schema set and unknown fields and groups around.
TEST(RecordSchemaTest, SplittingTheImageKeepsEveryOtherField) {
  RecordMessage filled;
  FillEveryField(filled, 1);
  const std::string unknown = FromHex("a0 01 07 5b 08 01 5c");
  std::string frame = filled.frame().SerializeAsString() + unknown;
  std::string payload;
  wire::AppendLengthDelimited(payload, RecordMessage::kFrameFieldNumber, frame);
  payload = unknown + payload + filled.SerializeAsString();

  std::string stripped;
  std::string_view image;
  ASSERT_TRUE(SplitRecordImage(payload, stripped, image));
  auto [whole, err] = DecodeAs<RecordMessage>(payload);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(image, whole->frame().frame());
  whole->mutable_frame()->clear_frame();
  auto [split, splitErr] = DecodeAs<RecordMessage>(stripped);
  ASSERT_FALSE(splitErr) << splitErr.Text();
  EXPECT_EQ(split->SerializeAsString(), whole->SerializeAsString());
}

TEST(RecordSchemaTest, SplitRefusesDamage) {
  for (const char* in :
       {"0a 03 12 05 61", "0a 01 0c", "5c", "12 05 61", "0a 02 5b 08", "80"}) {
    SCOPED_TRACE(in);
    std::string stripped;
    std::string_view image;
    EXPECT_FALSE(SplitRecordImage(FromHex(in), stripped, image));
  }
}

}  // namespace
}  // namespace drivlet::events
