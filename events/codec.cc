// Decoding and encoding of the event messages with the stack's failure texts.
#include "events/codec.h"

#include <cstdint>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

#include "events/wire.h"

namespace drivlet::events {
namespace {

using google::protobuf::Descriptor;

// Enough of a string or bytes field to tell values apart in a log line
// without writing out a whole image.
constexpr int64_t kMaxTextFieldBytes = 64;

// Appends what the serializer writes to a string with reserved capacity, so
// that the record's buffer is written once instead of being zero-filled
// first (a std::string cannot grow without writing). Small fields go
// through a scratch block; long bytes and strings (a frame's image) are
// appended straight from the message.
class AppendStream final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit AppendStream(std::string& out) : out(out) {}

  bool Next(void** data, int* size) override {
    Flush();
    *data = scratch;
    *size = sizeof scratch;
    pending = sizeof scratch;
    return true;
  }
  void BackUp(int count) override { pending -= count; }
  int64_t ByteCount() const override {
    return static_cast<int64_t>(out.size()) + pending;
  }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    Flush();
    out.append(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
  }

  // Appends the part of the last scratch block that was written.
  void Flush() {
    out.append(scratch, static_cast<size_t>(pending));
    pending = 0;
  }

 private:
  std::string& out;
  char scratch[4096];
  int pending = 0;
};

// The library writes nothing of its own: every failure reaches the user
// through an error value.
void QuietLogHandler(google::protobuf::LogLevel, const char*, int,
                     const std::string&) {}

void InstallLogHandler() {
  static const bool installed = [] {
    google::protobuf::SetLogHandler(QuietLogHandler);
    return true;
  }();
  (void)installed;
}

// In place from start-up, before any message is built; Decode and Encode
// make sure of it again in case they run from another static initializer.
[[maybe_unused]] const bool logHandlerAtStartUp = (InstallLogHandler(), true);

}  // namespace

base::Error Check(std::string_view payload, const Descriptor& type) {
  switch (wire::Check(payload, type)) {
    case wire::Failure::kNone:
      break;
    case wire::Failure::kWireFormat:
      return base::NewError(kWireFormatError);
    case wire::Failure::kInvalidUtf8:
      return base::NewError(kInvalidUtf8Error);
  }
  return {};
}

base::Error Decode(std::string_view payload, google::protobuf::Message& msg,
                   std::string* encoding) {
  InstallLogHandler();
  const Descriptor& type = *msg.GetDescriptor();
  if (base::Error err = Check(payload, type)) return err;
  // The library parses the exact re-encoding rather than the payload: its
  // keys are in the fewest bytes, and the library reads no longer ones.
  std::string exact;
  wire::Reencode(payload, type, exact);
  if (!msg.ParseFromString(exact)) {
    // An unknown value the library does not read (a long length, a group
    // nested deeper than its limit): the exact bytes keep it, the message's
    // own store keeps its value, or for a group nothing.
    msg.Clear();
    std::string parseable;
    wire::Reencode(payload, type, parseable, wire::Form::kParseable);
    if (!msg.ParseFromString(parseable)) {
      return base::NewError(kWireFormatError);
    }
  }
  if (encoding != nullptr) *encoding = std::move(exact);
  return {};
}

base::Result<std::string> Encode(const google::protobuf::Message& msg) {
  InstallLogHandler();
  const size_t size = msg.ByteSizeLong();
  std::string out;
  out.reserve(size);
  AppendStream stream(out);
  {
    // Hands its last block back to the stream when it goes.
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.EnableAliasing(true);
    msg.SerializeWithCachedSizes(&coded);
  }
  stream.Flush();
  // The library writes a string that is not UTF-8 and tells only its log;
  // our walk over the output finds it instead.
  if (wire::Check(out, *msg.GetDescriptor()) == wire::Failure::kInvalidUtf8) {
    return {{}, base::NewError(kInvalidUtf8Error)};
  }
  return {std::move(out), {}};
}

std::string DiagnosticTypeName(const google::protobuf::Message& msg) {
  return "events." + msg.GetDescriptor()->name();
}

std::string FormatValue(const google::protobuf::Message& msg) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetTruncateStringFieldLongerThan(kMaxTextFieldBytes);
  std::string out;
  printer.PrintToString(msg, &out);
  // Single-line mode ends every field with a space, the last one too.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string EnumValueName(const google::protobuf::EnumDescriptor& type,
                          int number) {
  const google::protobuf::EnumValueDescriptor* value =
      type.FindValueByNumber(number);
  return value ? value->name() : std::to_string(number);
}

}  // namespace drivlet::events
