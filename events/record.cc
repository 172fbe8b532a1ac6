// The frame view and the record as a gather list.
#include "events/record.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "events/codec.h"
#include "events/events.pb.h"

namespace drivlet::events {
namespace {

using wire::AppendKey;
using wire::AppendLengthDelimited;
using wire::AppendVarint;
using wire::KeySize;
using wire::VarintSize;

constexpr int kFrameRefNumber = FrameMessage::kIdFieldNumber;
constexpr int kImageNumber = FrameMessage::kFrameFieldNumber;
constexpr int kRecordFrameNumber = RecordMessage::kFrameFieldNumber;
constexpr int kRecordSteeringNumber = RecordMessage::kSteeringFieldNumber;
constexpr int kRecordSetNumber = RecordMessage::kRecordSetFieldNumber;

// An unknown value at least this long goes out as a slice of the payload;
// shorter ones are copied into the tail, so a frame of many small unknown
// fields does not become as many pieces of a write.
constexpr size_t kSliceAtLeast = 4096;

// The frame's references merged and re-encoded.
std::string EncodeRef(const FrameView& frame, wire::Form form) {
  // A single reference is re-encoded straight from the payload, with no joining. Several are laid
  // end to end first, because protobuf parses concatenated encodings as one merged message: 0a 01
  // 61 and 12 01 62 become a reference with name "a" and id "b".
  std::string joined;
  std::string_view bytes;
  if (frame.refs.size() == 1) {
    bytes = frame.refs[0];
  } else {
    for (std::string_view r : frame.refs) joined.append(r);
    bytes = joined;
  }
  std::string out;
  wire::Reencode(bytes, *FrameRef::descriptor(), out, form);
  return out;
}

// A field as received, its key in the fewest bytes.
void AppendField(std::string& out, const wire::Field& f) {
  // raw carries the length prefix of a length-delimited value too, so a length such as 82 00 stays
  // as it came: c8 80 80 00 07 becomes 48 07, but 4a 82 00 aa bb is unchanged.
  AppendKey(out, f.number, f.wireType);
  out.append(f.raw);
}

// Moves the string into shared storage that the slice holds, so its bytes outlive the function
// that built them.
base::Slice Owned(std::string s) {
  return base::SliceOf(std::make_shared<const std::string>(std::move(s)));
}

}  // namespace

// Check decides success and the failure text before view is touched; the loop afterwards only
// sorts fields, and would end without an error if Next failed.
base::Error DecodeFrameView(std::string_view payload, FrameView& view) {
  if (base::Error err = Check(payload, *FrameMessage::descriptor())) {
    return err;
  }
  wire::Reader in(payload);
  wire::Field f;
  while (!in.Done() && in.Next(f)) {
    // The wire type is tested before the number, so a reference or image number sent as, say, a
    // varint is kept as an unknown field.
    if (f.wireType != wire::kLengthDelimited) {
      view.unknown.push_back(f);
    } else if (f.number == uint64_t{kFrameRefNumber}) {
      view.refs.push_back(f.content);
    } else if (f.number == uint64_t{kImageNumber}) {
      // Each occurrence overwrites the last, so a later empty value also clears an earlier image.
      view.image = f.content;
    } else {
      view.unknown.push_back(f);
    }
  }
  return {};
}

std::string FrameRefId(const FrameView& frame) {
  if (frame.refs.empty()) return "";
  FrameRef ref;
  // The library parses any checked reference in that form.
  if (!ref.ParseFromString(EncodeRef(frame, wire::Form::kParseable))) return "";
  return ref.id();
}

// Each frame is rebuilt without its image and given a new length: 0a 06 12 02 ff d8 48 07 leaves
// 0a 02 48 07 in stripped and ff d8 in image. When the result is false, both outputs may hold what
// was gathered before the fault.
bool SplitRecordImage(std::string_view payload, std::string& stripped,
                      std::string_view& image) {
  stripped.clear();
  image = {};
  std::string frame;
  wire::Reader record(payload);
  wire::Field f;
  while (!record.Done()) {
    if (!record.Next(f)) return false;
    if (f.number != uint64_t{kRecordFrameNumber} ||
        f.wireType != wire::kLengthDelimited) {
      AppendField(stripped, f);
      continue;
    }
    frame.clear();
    wire::Reader in(f.content);
    wire::Field g;
    while (!in.Done()) {
      if (!in.Next(g)) return false;
      if (g.number == uint64_t{kImageNumber} &&
          g.wireType == wire::kLengthDelimited) {
        image = g.content;
      } else {
        AppendField(frame, g);
      }
    }
    // Written even when nothing but the image was inside, so the frame stays present as 0a 00.
    AppendLengthDelimited(stripped, kRecordFrameNumber, frame);
  }
  return true;
}

std::string RecordSteeringField(std::string_view steeringEncoding) {
  std::string out;
  out.reserve(KeySize(kRecordSteeringNumber, wire::kLengthDelimited) +
              VarintSize(steeringEncoding.size()) + steeringEncoding.size());
  AppendLengthDelimited(out, kRecordSteeringNumber, steeringEncoding);
  return out;
}

std::string RecordSetField(std::string_view recordSet) {
  std::string out;
  // An empty steering encoding still yields a field, 12 00, but an empty record set yields no
  // bytes at all.
  if (!recordSet.empty()) {
    AppendLengthDelimited(out, kRecordSetNumber, recordSet);
  }
  return out;
}

base::Slices RecordSlices(const FrameView& frame,
                          const std::shared_ptr<const void>& body,
                          std::shared_ptr<const std::string> steeringField,
                          std::shared_ptr<const std::string> recordSetField) {
  std::string ref;
  if (!frame.refs.empty()) {
    AppendLengthDelimited(ref, kFrameRefNumber,
                          EncodeRef(frame, wire::Form::kExact));
  }
  // The frame's length precedes its content, so it is summed before anything is written and must
  // equal what the slices below add up to. Image ff d8 with unknown 48 07 gives (1 + 1 + 2) + (1 +
  // 1) = 6, hence 0a 06.
  size_t frameSize = ref.size();
  if (!frame.image.empty()) {
    frameSize += KeySize(kImageNumber, wire::kLengthDelimited) +
                 VarintSize(frame.image.size()) + frame.image.size();
  }
  for (const wire::Field& u : frame.unknown) {
    frameSize += KeySize(u.number, u.wireType) + u.raw.size();
  }

  base::Slices out;
  // Head, image, tail, steering and record set; long unknown values can take the list beyond five.
  out.reserve(5);
  std::string head;
  head.reserve(KeySize(kRecordFrameNumber, wire::kLengthDelimited) +
               VarintSize(frameSize) +
               KeySize(kImageNumber, wire::kLengthDelimited) +
               VarintSize(frame.image.size()) + ref.size());
  AppendKey(head, kRecordFrameNumber, wire::kLengthDelimited);
  AppendVarint(head, frameSize);
  head.append(ref);
  if (!frame.image.empty()) {
    AppendKey(head, kImageNumber, wire::kLengthDelimited);
    AppendVarint(head, frame.image.size());
  }
  out.push_back(Owned(std::move(head)));
  if (!frame.image.empty()) out.push_back({body, frame.image});

  // Unknown fields keep their values as received, after the declared
  // fields of the frame; only their keys are written again.
  std::string copied;
  for (const wire::Field& u : frame.unknown) {
    AppendKey(copied, u.number, u.wireType);
    if (u.raw.size() < kSliceAtLeast) {
      copied.append(u.raw);
      continue;
    }
    // copied already ends with this value's key, so it must go out before the value's slice to
    // keep the bytes in order. The clear gives the moved-from string a known empty state for the
    // next keys.
    out.push_back(Owned(std::move(copied)));
    copied.clear();
    out.push_back({body, u.raw});
  }
  if (!copied.empty()) out.push_back(Owned(std::move(copied)));

  // The steering slice is added even when its string is empty, whereas a null or empty record set
  // adds nothing.
  out.push_back(base::SliceOf(std::move(steeringField)));
  if (recordSetField && !recordSetField->empty()) {
    out.push_back(base::SliceOf(std::move(recordSetField)));
  }
  return out;
}

}  // namespace drivlet::events
