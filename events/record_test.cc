// Tests of the record as a gather list: its bytes against records written by
// hand, and which pieces are slices of the received payload rather than
// copies.
#include "events/record.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "events/codec.h"
#include "events/events.pb.h"
#include "events/hex_testing.h"

namespace drivlet::events {
namespace {

using hex::FromHex;
using hex::ToHex;

std::shared_ptr<const std::string> Shared(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// A frame payload kept by its owner, as the bus client hands one over.
struct Received {
  explicit Received(std::string bytes) : body(Shared(std::move(bytes))) {}
  // Whether bytes lie inside the payload's buffer.
  bool Holds(std::string_view bytes) const {
    return bytes.data() >= body->data() &&
           bytes.data() + bytes.size() <= body->data() + body->size();
  }
  std::shared_ptr<const std::string> body;
};

std::string Joined(const base::Slices& slices) {
  std::string out;
  for (const base::Slice& s : slices) out.append(s.bytes);
  return out;
}

TEST(RecordTest, GatherListGivesTheRecordBytes) {
  const std::string set = "202612310616-1";
  const std::string image300(300, 'x');
  const struct {
    const char* name;
    std::string payload;
    std::string steering;  // the steering message's encoding
    std::string recordSet;
    std::string want;
  } cases[] = {
      {"the worked example", FromHex("12 02 ff d8"), FromHex("0d 00 00 00 3f"),
       set, FromHex("0a 04 12 02 ff d8 12 05 0d 00 00 00 3f 1a 0e") + set},
      {"empty frame and steering", "", "", "", FromHex("0a 00 12 00")},
      {"reference, image and unknown fields in their places",
       FromHex("48 87 00 12 02 ff d8 0a 03 12 01 61 0a 02 1a 00"),
       FromHex("15 00 00 80 3f"), "",
       FromHex("0a 0e 0a 05 12 01 61 1a 00 12 02 ff d8 48 87 00"
               " 12 05 15 00 00 80 3f")},
      {"the last image wins", FromHex("12 01 aa 12 01 bb 12 00"), "", "",
       FromHex("0a 00 12 00")},
      // Lengths past 127 take two bytes: 303 and 300.
      {"long image", FromHex("12 ac 02") + image300, "", "",
       FromHex("0a af 02 12 ac 02") + image300 + FromHex("12 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Received frame(c.payload);
    FrameView view;
    ASSERT_FALSE(DecodeFrameView(*frame.body, view));
    const base::Slices slices =
        RecordSlices(view, frame.body, Shared(RecordSteeringField(c.steering)),
                     Shared(RecordSetField(c.recordSet)));
    EXPECT_EQ(ToHex(Joined(slices)), ToHex(c.want));
  }
}

// Nothing of the image is copied: it is one slice of the payload, owned by
// the payload's owner; long unknown values are slices too, short ones are
// copied into the tail, and the stored fields are shared, not copied.
TEST(RecordTest, ImageAndLongValuesAreSlicesOfThePayload) {
  const std::string image(5000, '\xd8');
  const std::string longUnknown(4096, 'u');
  const Received frame(FromHex("0a 03 12 01 61 12 88 27") + image +
                       FromHex("48 07 4a 80 20") + longUnknown);
  FrameView view;
  ASSERT_FALSE(DecodeFrameView(*frame.body, view));
  EXPECT_EQ(FrameRefId(view), "a");
  const auto steering = Shared(RecordSteeringField(FromHex("0d 00 00 00 3f")));
  const auto set = Shared(RecordSetField("202612310616-1"));
  const base::Slices slices = RecordSlices(view, frame.body, steering, set);

  ASSERT_EQ(slices.size(), 6u);
  EXPECT_EQ(ToHex(slices[0].bytes), "0a 95 47 0a 03 12 01 61 12 88 27");
  EXPECT_EQ(slices[1].bytes.data(), frame.body->data() + 8);
  EXPECT_EQ(slices[1].bytes.size(), image.size());
  EXPECT_EQ(slices[1].owner, frame.body);
  EXPECT_EQ(ToHex(slices[2].bytes), "48 07 4a");
  EXPECT_FALSE(frame.Holds(slices[2].bytes)) << "short values are copied";
  EXPECT_TRUE(frame.Holds(slices[3].bytes));
  EXPECT_EQ(slices[3].bytes.size(), 2 + longUnknown.size());
  EXPECT_EQ(slices[3].owner, frame.body);
  EXPECT_EQ(slices[4].bytes.data(), steering->data());
  EXPECT_EQ(slices[5].bytes.data(), set->data());
  // A record that decodes back to the same frame.
  RecordMessage back;
  ASSERT_TRUE(back.ParseFromString(Joined(slices)));
  EXPECT_EQ(back.frame().frame(), image);
  EXPECT_EQ(back.recordset(), "202612310616-1");
}

}  // namespace
}  // namespace drivlet::events
