// The frame view and its record as a gather list against the library's
// decode and the record encoder: the same failure text, the same record
// bytes on canonical input, and on non-canonical forms (a key in up to ten
// bytes, unknown values written in more bytes than needed, unknown groups
// deeper than the library parses) the bytes those forms must give.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "events/codec.h"
#include "events/events.pb.h"
#include "events/record.h"

namespace {

using namespace drivlet;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "record view: %s\n", what);
  std::abort();
}

const char kSteering[] = "\x0d\x00\x00\x00\x3f\x1a\x03\x12\x01\x62";
const char kRecordSet[] = "202612310616-1";

struct Built {
  std::string err;
  std::string record;
};

// The new way: the view, then the gather list, joined.
Built ViewRecord(std::string_view payload) {
  const auto body = std::make_shared<const std::string>(payload);
  events::FrameView view;
  if (base::Error err = events::DecodeFrameView(*body, view)) {
    return {err.Text(), ""};
  }
  const base::Slices slices = events::RecordSlices(
      view, body,
      std::make_shared<const std::string>(events::RecordSteeringField(
          std::string_view(kSteering, sizeof kSteering - 1))),
      std::make_shared<const std::string>(events::RecordSetField(kRecordSet)));
  std::string out;
  for (const base::Slice& s : slices) {
    if (s.bytes.data() >= body->data() &&
        s.bytes.data() + s.bytes.size() <= body->data() + body->size() &&
        s.owner != body) {
      Fail("a slice of the payload without its owner");
    }
    out.append(s.bytes);
  }
  return {"", out};
}

// The old way: the library's message of the frame in a record, encoded.
std::string OldRecord(const events::FrameMessage& frame) {
  events::RecordMessage record;
  *record.mutable_frame() = frame;
  if (!record.mutable_steering()->ParseFromArray(kSteering,
                                                 sizeof kSteering - 1)) {
    Fail("steering does not parse");
  }
  record.set_recordset(kRecordSet);
  auto [bytes, err] = events::Encode(record);
  if (err) Fail("a decoded frame's record does not encode");
  return bytes;
}

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// record with extra bytes appended to its frame field, which comes first.
std::string WithFrameTail(const std::string& record, const std::string& tail) {
  if (record.empty() || record[0] != '\x0a') Fail("record without a frame");
  size_t i = 1;
  uint64_t len = 0;
  for (int shift = 0; i < record.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(record[i++]);
    len |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) break;
  }
  return "\x0a" + Varint(len + tail.size()) + record.substr(i, len) + tail +
         record.substr(i + len);
}

bool Same(const google::protobuf::Message& a,
          const google::protobuf::Message& b) {
  google::protobuf::util::DefaultFieldComparator floats;
  floats.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer d;
  d.set_field_comparator(&floats);
  return d.Compare(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const Built got = ViewRecord(payload);

  // Both decoders decide the same failure, or agree on the frame's bytes.
  events::FrameMessage general;
  std::string exact;
  const base::Error generalErr = events::Decode(payload, general, &exact);
  if (got.err != generalErr.Text()) Fail("the decoders' failures differ");
  events::FrameMessage library;
  const bool libraryOk = library.ParseFromString(payload);
  if (!got.err.empty()) {
    if (got.err != events::kWireFormatError &&
        got.err != events::kInvalidUtf8Error) {
      Fail("unexpected failure text");
    }
    // The library tests every string it takes: a payload it accepts has
    // none that is not UTF-8.
    if (libraryOk && got.err == events::kInvalidUtf8Error) {
      Fail("a UTF-8 failure the library does not see");
    }
    return 0;
  }
  // The view's record is the general decoder's exact frame in a record.
  if (got.record != WithFrameTail(OldRecord(events::FrameMessage()), exact)) {
    Fail("the view's record is not the general decoder's frame");
  }
  if (libraryOk) {
    // Equal values always: the old way only writes unknown values again.
    events::RecordMessage a, b;
    if (!a.ParseFromString(got.record)) Fail("the record does not parse");
    if (!b.ParseFromString(OldRecord(library))) Fail("old record");
    if (!Same(a, b)) Fail("the record's values differ from the old way's");
  }
  if (libraryOk && !Same(general, library)) {
    Fail("the general decoder's message differs from the library's");
  }

  // On canonical input (what the library writes) the bytes are the old
  // way's exactly.
  const std::string canonical = general.SerializeAsString();
  const std::string old = OldRecord(general);
  if (ViewRecord(canonical).record != old) Fail("canonical record differs");

  // The non-canonical forms: the first key in up to ten bytes, then an
  // unknown varint, a length in two bytes and groups nested deeper than
  // the library goes, each kept exactly as received.
  const uint8_t knob = size ? data[0] : 0;
  std::string odd = canonical;
  if (!odd.empty()) {
    const size_t extra = 1 + knob % 5;  // a 2-byte key becomes 3 to 7, ...
    size_t keyEnd = 0;
    while (static_cast<uint8_t>(odd[keyEnd]) >= 0x80) ++keyEnd;
    std::string key = odd.substr(0, keyEnd + 1);
    if (key.size() + extra <= 10) {
      key.back() = static_cast<char>(key.back() | 0x80);
      key += std::string(extra - 1, '\x80') + '\x00';
      odd = key + odd.substr(keyEnd + 1);
    }
  }
  std::string group;
  const size_t depth = 1 + (knob % 8) * 40;
  for (size_t i = 0; i < depth; ++i) group += '\x5b';
  group += std::string("\x08\x81\x00", 3);
  for (size_t i = 0; i < depth; ++i) group += '\x5c';
  const std::string tail =
      std::string("\x48\x87\x80\x00\x4a\x82\x00\xaa\xbb", 9) + group;
  if (ViewRecord(odd + tail).record != WithFrameTail(old, tail)) {
    Fail("a non-canonical form's record differs");
  }
  return 0;
}
