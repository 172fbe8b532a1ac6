// The wire walk that every decoder of the event messages shares: the check
// that decides a failure text in input order, and the re-encoding of a
// checked payload into exactly what its decoded message encodes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace drivlet::events::wire {

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

enum class Failure { kNone, kWireFormat, kInvalidUtf8 };

// One field as received.
struct Field {
  uint64_t number = 0;
  int wireType = 0;
  // The value's bytes exactly as received: a varint's bytes, the fixed
  // bytes, a length and the bytes it covers, or a group's fields up to and
  // including its end-group key.
  std::string_view raw;
  // Of a length-delimited value, the bytes the length covers.
  std::string_view content;
};

// A bounds-checked reader over one message's bytes.
class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p(reinterpret_cast<const uint8_t*>(bytes.data())),
        end(p + bytes.size()) {}

  bool Done() const { return p == end; }
  // Reads the next field; false on a wire-format fault (a bad key, an end
  // group without its start, a value cut short). Unknown groups nest to any
  // depth without recursion.
  bool Next(Field& f);

 private:
  bool Varint(uint64_t& v);
  bool Skip(uint64_t n);
  bool Key(uint64_t& number, int& wireType);
  bool SkipGroup(uint64_t number);

  const uint8_t* p;
  const uint8_t* end;
};

// Walks payload as a message of type `type` and reports the first failure in
// input order, at any depth of declared sub-messages.
Failure Check(std::string_view payload,
              const google::protobuf::Descriptor& type);

// How a re-encoding writes the unknown fields: exactly as received, or in a
// form that any parser of the schema accepts (values in the fewest bytes, no
// groups), for a parser that reads only short keys and lengths or nests
// groups only so deep.
enum class Form { kExact, kParseable };

// Appends to out what decoding the checked payload (Check gave kNone) into
// a message of type `type` and encoding that message gives: declared fields
// in ascending number order with the last scalar, string or bytes value,
// repeated occurrences of a sub-message merged, then the unknown fields in
// received order, keys in the fewest bytes and values exactly as received.
void Reencode(std::string_view payload,
              const google::protobuf::Descriptor& type, std::string& out,
              Form form = Form::kExact);

// Whether Reencode covers every field of type and of the messages it holds:
// singular scalars, strings, bytes and messages, repeated messages (no maps,
// oneofs or optionals), and no message type that contains itself.
bool Covers(const google::protobuf::Descriptor& type);

// Varints in the fewest bytes.
std::size_t VarintSize(uint64_t v);
void AppendVarint(std::string& out, uint64_t v);
// The key of field number with wire type, in the fewest bytes.
std::size_t KeySize(uint64_t number, int wireType);
void AppendKey(std::string& out, uint64_t number, int wireType);
// A length-delimited field: its key, the length and bytes.
void AppendLengthDelimited(std::string& out, uint64_t number,
                           std::string_view bytes);

}  // namespace drivlet::events::wire
