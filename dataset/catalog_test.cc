/*
 * Pins the text of a catalog line and the way a payload becomes a plan. The line tests take one
 * fully filled record and compare its exact text, or spoil a field and look for null. The plan
 * tests encode records or spell out wire bytes, and the last one holds PlanRecord against a plain
 * decode of the same bytes, so that viewing the image in place and decoding it whole must agree.
 */
#include "dataset/catalog.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/codec.h"
#include "events/events.pb.h"
#include "tests/testing/json.h"

namespace drivlet::dataset {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Nanoseconds since the epoch: 1798761599 s and 123456789 ns, one second after the frame's
// seconds. The last nine digits all differ, so a lost or swapped one would show in received_at.
const system_clock::time_point kReceived{nanoseconds(1798761599123456789)};

// The two frame ids differ, so swapping them would change the line. The quotes in the name need
// escaping, and -0.1f has no exact binary form, so printing it as a widened double would give more
// digits than -0.1.
events::RecordMessage FullRecord() {
  events::RecordMessage r;
  r.set_recordset("202612311355-1");
  events::FrameRef* id = r.mutable_frame()->mutable_id();
  id->set_name("cam \"front\"");
  id->set_id("frame-7");
  id->mutable_created_at()->set_seconds(1798761598);
  id->mutable_created_at()->set_nanos(42);
  r.mutable_frame()->set_frame("\xff\xd8 image \xff\xd9");
  r.mutable_steering()->set_steering(-0.1f);
  r.mutable_steering()->set_confidence(0.75f);
  r.mutable_steering()->mutable_frame_ref()->set_id("frame-6");
  return r;
}

TEST(CatalogLineTest, OneJsonObjectWithTheKeysInOrder) {
  // The 13 is only the argument: the record's own image has 11 bytes, so image_bytes must come
  // from imageBytes. Nanos of 42 come out padded to nine digits, index 7 to six.
  EXPECT_EQ(CatalogLine(FullRecord(), 7, kReceived, 13),
            "{\"index\":7,\"image\":\"images/000007.jpg\",\"steering\":-0.1,"
            "\"confidence\":0.75,\"frame_name\":\"cam \\\"front\\\"\","
            "\"frame_id\":\"frame-7\","
            "\"created_at\":\"2026-12-31T23:59:58.000000042Z\","
            "\"steering_frame_id\":\"frame-6\","
            "\"record_set\":\"202612311355-1\","
            "\"received_at\":\"2026-12-31T23:59:59.123456789Z\","
            "\"image_bytes\":13}\n");
}

TEST(CatalogLineTest, MissingOrImpossibleValuesAreNull) {
  const struct {
    const char* what;
    void (*change)(events::RecordMessage&);
    const char* key;
  } cases[] = {
      {"no creation time",
       [](events::RecordMessage& r) {
         r.mutable_frame()->mutable_id()->clear_created_at();
       },
       "created_at"},
      {"nanos out of range",
       [](events::RecordMessage& r) {
         r.mutable_frame()->mutable_id()->mutable_created_at()->set_nanos(-1);
       },
       "created_at"},
      {"year past 9999",
       [](events::RecordMessage& r) {
         // 2^40 seconds is some 34,800 years, beyond a four-digit year.
         r.mutable_frame()->mutable_id()->mutable_created_at()->set_seconds(
             int64_t{1} << 40);
       },
       "created_at"},
      {"NaN steering",
       [](events::RecordMessage& r) {
         r.mutable_steering()->set_steering(std::nanf(""));
       },
       "steering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events::RecordMessage r = FullRecord();
    c.change(r);
    const std::string line = CatalogLine(r, 1, kReceived, 0);
    // Parsing shows that NaN was not written bare, which is not JSON; Find then tells a null value
    // from an absent key.
    const auto json = test::ParseJson(line);
    ASSERT_TRUE(json) << line;
    ASSERT_NE(json->Find(c.key), nullptr);
    EXPECT_EQ(json->Find(c.key)->kind, test::Json::kNull);
  }
  // An empty record still gives every key.
  const auto json =
      test::ParseJson(CatalogLine(events::RecordMessage(), 1, kReceived, 0));
  ASSERT_TRUE(json);
  std::vector<std::string> keys(kCatalogKeys.begin(), kCatalogKeys.end());
  EXPECT_EQ(json->Keys(), keys);
}

TEST(PlanRecordTest, RefusesWhatIsNotARecordOrHasNoSafeName) {
  const std::string good = events::Encode(FullRecord()).value;
  Planned p = PlanRecord(good);
  ASSERT_EQ(p.refusal, Refusal::kNone);
  EXPECT_EQ(p.image, "\xff\xd8 image \xff\xd9");
  EXPECT_EQ(p.record->frame().frame(), "");
  EXPECT_EQ(p.record->frame().id().id(), "frame-7");

  // One byte less leaves the last field shorter than its length says. The payload is a temporary
  // that dies with this statement, so only refusal and err are read afterwards, not a view into
  // it.
  p = PlanRecord(good.substr(0, good.size() - 1));
  EXPECT_EQ(p.refusal, Refusal::kUndecodable);
  EXPECT_EQ(p.err.Text(),
            "unable to unmarshal protobuf events.RecordMessage: proto: "
            "cannot parse invalid wire-format data");

  events::RecordMessage r = FullRecord();
  r.set_recordset("../x");
  p = PlanRecord(events::Encode(r).value);
  EXPECT_EQ(p.refusal, Refusal::kUnsafeName);
  EXPECT_EQ(p.err.Text(), "record set \"../x\" is not a safe folder name");
  EXPECT_EQ(p.record, nullptr);
}

// The image is viewed in place, and the rest decoded without it; the
// outcome is what decoding the whole payload gives, whatever its shape.
template <std::size_t N>
std::string B(const char (&bytes)[N]) {
  // N - 1 drops the closing zero byte but keeps the zeros inside, where building from a bare
  // pointer would stop at the first.
  return std::string(bytes, N - 1);
}

TEST(PlanRecordTest, ImageInPlaceIsWhatDecodingGives) {
  const std::string set = "\x1a\x01s";  // recordSet "s"
  // A literal is split where the data go on with letters such as ab, since a hex escape takes in
  // every hex digit after it.
  const struct {
    const char* what;
    std::string payload;
  } cases[] = {
      {"plain", B("\x0a\x04\x12\x02\xff\xd8") + set},
      {"image twice: the last wins", B("\x0a\x08\x12\x02"
                                       "ab\x12\x02"
                                       "cd") +
                                         set},
      {"frame twice: merged",
       B("\x0a\x06\x0a\x02\x12\x00\x12\x00\x0a\x04\x12\x02"
         "xy") +
           set},
      {"image with the wrong wire type", B("\x0a\x02\x10\x05") + set},
      {"frame with the wrong wire type", B("\x08\x01") + set},
      {"unknown fields around", B("\x48\x07\x0a\x03\x12\x01"
                                  "z\x58\x01") +
                                    set},
      {"a group in the frame", B("\x0a\x06\x1b\x08\x01\x1c\x12\x00") + set},
      {"no frame", set},
      {"a long varint length", B("\x0a\x85\x80\x80\x00\x12\x03"
                                 "abc") +
                                   set},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [whole, err] = events::DecodeAs<events::RecordMessage>(c.payload);
    ASSERT_FALSE(err) << err.Text();
    const std::string image = whole->frame().frame();
    // Only a frame that is there is cleared: mutable_frame would create one for the payload
    // without a frame, and the serialized bytes would differ. image is a copy, so the clear does
    // not touch it.
    if (whole->has_frame()) whole->mutable_frame()->clear_frame();
    const Planned p = PlanRecord(c.payload);
    ASSERT_EQ(p.refusal, Refusal::kNone) << p.err.Text();
    EXPECT_EQ(p.image, image);
    EXPECT_EQ(p.record->SerializeAsString(), whole->SerializeAsString());
    EXPECT_EQ(p.record->frame().has_id(), whole->frame().has_id());
  }
}

}  // namespace
}  // namespace drivlet::dataset
