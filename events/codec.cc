// Decoding and encoding of the event messages with the stack's failure texts.
#include "events/codec.h"

#include <cstdint>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

namespace drivlet::events {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Enough of a string or bytes field to tell values apart in a log line
// without writing out a whole image.
constexpr int64_t kMaxTextFieldBytes = 64;

constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

enum class Failure { kNone, kWireFormat, kInvalidUtf8 };

// A bounds-checked reader over one message's bytes (or a sub-message's).
struct Input {
  const uint8_t* p;
  const uint8_t* end;

  // At most ten bytes, the tenth no more than 1.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) return false;
      const uint8_t b = *p++;
      if (i == 9 && b > 1) return false;
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }
  bool Skip(uint64_t n) {
    if (n > static_cast<uint64_t>(end - p)) return false;
    p += n;
    return true;
  }
  bool Key(uint64_t& number, int& wireType) {
    uint64_t key;
    if (!Varint(key)) return false;
    number = key >> 3;
    wireType = static_cast<int>(key & 7);
    return number != 0 && number <= kMaxFieldNumber;
  }
};

bool ValidUtf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t r, min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, r = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, r = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, r = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      r = (r << 6) | (s[i + k] & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Skips a value of an undeclared field. A group runs to the end-group key of
// its own number; nested groups are tracked on a stack rather than by
// recursion, so deep nesting cannot exhaust ours.
bool SkipValue(Input& in, uint64_t number, int wireType) {
  uint64_t v;
  switch (wireType) {
    case kVarint:
      return in.Varint(v);
    case kFixed64:
      return in.Skip(8);
    case kLengthDelimited:
      return in.Varint(v) && in.Skip(v);
    case kFixed32:
      return in.Skip(4);
    case kStartGroup:
      break;
    default:
      return false;
  }
  std::vector<uint64_t> open{number};
  while (!open.empty()) {
    uint64_t n;
    int t;
    if (!in.Key(n, t)) return false;
    if (t == kEndGroup) {
      if (n != open.back()) return false;
      open.pop_back();
    } else if (t == kStartGroup) {
      open.push_back(n);
    } else if (!SkipValue(in, n, t)) {
      return false;
    }
  }
  return true;
}

int DeclaredWireType(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Walks the bytes of one message of type desc and reports the first failure
// in input order. The library's parser stops at failures too, but it can
// meet them in another order (a string inside a sub-message whose length
// runs past the input), and it accepts keys above 32 bits by dropping their
// high bits; this walk decides the failure text instead.
Failure Check(Input in, const Descriptor& desc) {
  while (in.p != in.end) {
    uint64_t number;
    int wireType;
    if (!in.Key(number, wireType)) return Failure::kWireFormat;
    const FieldDescriptor* field =
        desc.FindFieldByNumber(static_cast<int>(number));
    const bool lengthDelimitedField = field != nullptr &&
                                      DeclaredWireType(*field) == wireType &&
                                      wireType == kLengthDelimited;
    if (!lengthDelimitedField) {
      // A declared scalar needs no check beyond its length, which skipping
      // tests the same way.
      if (!SkipValue(in, number, wireType)) return Failure::kWireFormat;
      continue;
    }
    uint64_t len;
    if (!in.Varint(len)) return Failure::kWireFormat;
    const uint8_t* value = in.p;
    if (!in.Skip(len)) return Failure::kWireFormat;
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      const Failure f = Check(Input{value, in.p}, *field->message_type());
      if (f != Failure::kNone) return f;
    } else if (field->type() == FieldDescriptor::TYPE_STRING &&
               !ValidUtf8(value, static_cast<size_t>(len))) {
      return Failure::kInvalidUtf8;
    }
  }
  return Failure::kNone;
}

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

// Set by the protobuf log handler when the library reports a string that is
// not valid UTF-8 on this thread; read and cleared around each call.
thread_local bool sawInvalidUtf8 = false;

void QuietLogHandler(google::protobuf::LogLevel, const char*, int,
                     const std::string& message) {
  if (message.find("invalid UTF-8") != std::string::npos) sawInvalidUtf8 = true;
}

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

base::Error Decode(std::string_view payload, google::protobuf::Message& msg) {
  InstallLogHandler();
  const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
  switch (Check(Input{data, data + payload.size()}, *msg.GetDescriptor())) {
    case Failure::kNone:
      break;
    case Failure::kWireFormat:
      return base::NewError(kWireFormatError);
    case Failure::kInvalidUtf8:
      return base::NewError(kInvalidUtf8Error);
  }
  sawInvalidUtf8 = false;
  const bool ok =
      msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
  const bool utf8 = sawInvalidUtf8;
  sawInvalidUtf8 = false;
  if (ok) return {};
  return base::NewError(utf8 ? kInvalidUtf8Error : kWireFormatError);
}

base::Result<std::string> Encode(const google::protobuf::Message& msg) {
  InstallLogHandler();
  const size_t size = msg.ByteSizeLong();
  std::string out;
  out.reserve(size);
  sawInvalidUtf8 = false;
  AppendStream stream(out);
  {
    // Hands its last block back to the stream when it goes.
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.EnableAliasing(true);
    msg.SerializeWithCachedSizes(&coded);
  }
  stream.Flush();
  const bool utf8 = sawInvalidUtf8;
  sawInvalidUtf8 = false;
  if (utf8) return {{}, base::NewError(kInvalidUtf8Error)};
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
