// Record encoding: a record built from fuzzed fields (strings that may not
// be UTF-8, any floats, any image bytes) encodes exactly when every string
// is valid UTF-8, and then into bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "events/codec.h"
#include "events/events.pb.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "record encoding: %s\n", what);
  std::abort();
}

// UTF-8 as the schema's string fields require it (no overlong forms, no
// surrogates, nothing above U+10FFFF), judged by the protobuf library's own
// validator: an oracle independent of the encoder's check, which is ours.
bool ValidUtf8(const std::string& s) {
  return google::protobuf::internal::IsStructurallyValidUTF8(s);
}

float FloatAt(const std::vector<std::string>& parts, size_t i) {
  float f = 0;
  if (parts[i].size() >= sizeof f) std::memcpy(&f, parts[i].data(), sizeof f);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields separated by NUL bytes: record set, frame name, frame id,
  // steering's frame name, image, steering, confidence.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 7) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(7);

  drivlet::events::RecordMessage record;
  record.set_recordset(parts[0]);
  auto* frame = record.mutable_frame();
  frame->mutable_id()->set_name(parts[1]);
  frame->mutable_id()->set_id(parts[2]);
  frame->set_frame(parts[4]);
  auto* steering = record.mutable_steering();
  steering->mutable_frame_ref()->set_name(parts[3]);
  steering->set_steering(FloatAt(parts, 5));
  steering->set_confidence(FloatAt(parts, 6));
  const bool valid = ValidUtf8(parts[0]) && ValidUtf8(parts[1]) &&
                     ValidUtf8(parts[2]) && ValidUtf8(parts[3]);

  auto [bytes, err] = drivlet::events::Encode(record);
  if (err) {
    if (valid) Fail("valid record refused");
    if (err.Text() != drivlet::events::kInvalidUtf8Error) Fail("error text");
    // The log line of a record that does not encode prints it with %v.
    (void)drivlet::events::FormatValue(record);
    return 0;
  }
  if (!valid) Fail("invalid UTF-8 encoded without an error");
  if (bytes.size() != record.ByteSizeLong()) Fail("size differs");
  auto [back, derr] =
      drivlet::events::DecodeAs<drivlet::events::RecordMessage>(bytes);
  if (derr) Fail("encoded record does not decode");
  google::protobuf::util::DefaultFieldComparator floats;
  floats.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer d;
  d.set_field_comparator(&floats);
  if (!d.Compare(record, *back)) Fail("record changed");
  return 0;
}
