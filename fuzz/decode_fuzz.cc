// Payload decoding of one incoming message type (FUZZ_MESSAGE), with the
// round-trip properties: a payload that decodes re-encodes to bytes that
// decode to the same message and encode to the same bytes again, and its
// exact encoding decodes to the same message and exactly itself.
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

namespace {

using Message = drivlet::events::FUZZ_MESSAGE;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "round trip: %s\n", what);
  std::abort();
}

bool SameMessage(const Message& a, const Message& b) {
  // Bit-exact floats travel unchanged, NaN included: compare NaN as equal.
  google::protobuf::util::DefaultFieldComparator floats;
  floats.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer d;
  d.set_field_comparator(&floats);
  return d.Compare(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto first = std::make_unique<Message>();
  std::string exact;
  const drivlet::base::Error err =
      drivlet::events::Decode(payload, *first, &exact);
  if (err) {
    if (err.Text() != drivlet::events::kWireFormatError &&
        err.Text() != drivlet::events::kInvalidUtf8Error) {
      Fail("unexpected decode failure text");
    }
    return 0;
  }
  // The log line of a bad or odd message prints it with %v.
  (void)drivlet::events::FormatValue(*first);

  auto [bytes, encErr] = drivlet::events::Encode(*first);
  if (encErr) Fail("a decoded message does not encode");
  if (bytes.size() != first->ByteSizeLong()) Fail("encoded size differs");
  auto [second, err2] = drivlet::events::DecodeAs<Message>(bytes);
  if (err2) Fail("re-encoded bytes do not decode");
  if (!SameMessage(*first, *second)) Fail("message changed");
  auto [again, encErr2] = drivlet::events::Encode(*second);
  if (encErr2 || again != bytes) Fail("bytes changed");

  // The exact encoding is a fixed point: it decodes to the same message and
  // encodes exactly to itself again.
  Message third;
  std::string exactAgain;
  if (drivlet::events::Decode(exact, third, &exactAgain)) {
    Fail("the exact encoding does not decode");
  }
  if (exactAgain != exact) Fail("the exact encoding changed");
  if (!SameMessage(*first, third)) Fail("message changed through exact");
  return 0;
}
