// The wire walk of the event messages: reading fields as received, the
// input-order check, and the exact re-encoding of a checked payload.
#include "events/wire.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf8.h"

namespace drivlet::events::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;

// Messages of the schema have a few fields: up to this many, their slots and
// order live on the stack and a field is found by a look at each.
constexpr int kInlineFields = 8;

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

// The declared field that takes f, or null when f goes to the unknown-field
// store (an undeclared number, or a declared one with another wire type).
const FieldDescriptor* Declared(const Descriptor& type, const Field& f) {
  const int number = static_cast<int>(f.number);
  const FieldDescriptor* field = nullptr;
  if (type.field_count() <= kInlineFields) {
    // A look at a few fields is cheaper than the library's table.
    for (int i = 0; i < type.field_count() && field == nullptr; ++i) {
      if (type.field(i)->number() == number) field = type.field(i);
    }
  } else {
    field = type.FindFieldByNumber(number);
  }
  if (field == nullptr || DeclaredWireType(*field) != f.wireType) {
    return nullptr;
  }
  return field;
}

uint64_t VarintValue(std::string_view raw) {
  uint64_t v = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    v |= uint64_t{static_cast<uint8_t>(raw[i]) & 0x7Fu} << (7 * i);
  }
  return v;
}

bool AllZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// What one declared field holds after the walk.
struct Slot {
  bool seen = false;
  // The last value as received; of a message, the one occurrence.
  std::string_view last;
  // Of a message that came more than once, every occurrence in order.
  std::vector<std::string_view> parts;

  void AddPart(std::string_view part) {
    if (seen && parts.empty()) parts.push_back(last);
    if (seen) parts.push_back(part);
    last = part;
    seen = true;
  }
};

// n values, on the stack when there are few.
template <class T>
class SmallArray {
 public:
  explicit SmallArray(int n) : n(static_cast<size_t>(n)) {
    if (n > kInlineFields) heap.resize(this->n);
  }
  T* begin() { return heap.empty() ? onStack.data() : heap.data(); }
  T* end() { return begin() + n; }
  T& operator[](int i) { return begin()[i]; }

 private:
  size_t n;
  std::array<T, kInlineFields> onStack{};
  std::vector<T> heap;
};

// A sub-message's occurrences merge as their concatenation would decode.
void AppendMessage(std::string& out, const FieldDescriptor& field,
                   const Slot& slot, Form form) {
  std::string joined;
  std::string_view bytes = slot.last;
  if (!slot.parts.empty()) {
    for (std::string_view p : slot.parts) joined.append(p);
    bytes = joined;
  }
  std::string sub;
  sub.reserve(bytes.size());
  Reencode(bytes, *field.message_type(), sub, form);
  AppendLengthDelimited(out, field.number(), sub);
}

void AppendScalar(std::string& out, const FieldDescriptor& field,
                  std::string_view raw) {
  uint64_t v = 0;
  switch (field.type()) {
    case FieldDescriptor::TYPE_BOOL:
      v = VarintValue(raw) != 0;
      break;
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
      // The low 32 bits, sign-extended as an int32 is written.
      v = static_cast<uint64_t>(static_cast<int64_t>(
          static_cast<int32_t>(static_cast<uint32_t>(VarintValue(raw)))));
      break;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_SINT32:
      v = static_cast<uint32_t>(VarintValue(raw));
      break;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT64:
      v = VarintValue(raw);
      break;
    default:
      // Fixed-size values keep their bit pattern; only all-zero bits (+0.0
      // for a float) are left out.
      if (AllZero(raw)) return;
      AppendKey(out, field.number(), DeclaredWireType(field));
      out.append(raw);
      return;
  }
  if (v == 0) return;
  AppendKey(out, field.number(), kVarint);
  AppendVarint(out, v);
}

bool CoversFrom(const Descriptor& type, std::vector<const Descriptor*>& path) {
  if (std::find(path.begin(), path.end(), &type) != path.end()) return false;
  path.push_back(&type);
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& f = *type.field(i);
    if (f.real_containing_oneof() != nullptr || f.is_map() ||
        f.type() == FieldDescriptor::TYPE_GROUP) {
      return false;
    }
    if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
      if (!CoversFrom(*f.message_type(), path)) return false;
    } else if (f.is_repeated() || f.has_presence()) {
      return false;
    }
  }
  path.pop_back();
  return true;
}

}  // namespace

bool Reader::Varint(uint64_t& v) {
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

bool Reader::Skip(uint64_t n) {
  if (n > static_cast<uint64_t>(end - p)) return false;
  p += n;
  return true;
}

bool Reader::Key(uint64_t& number, int& wireType) {
  uint64_t key;
  if (!Varint(key)) return false;
  number = key >> 3;
  wireType = static_cast<int>(key & 7);
  return number != 0 && number <= kMaxFieldNumber;
}

// A group runs to the end-group key of its own number; nested groups are
// tracked on a stack rather than by recursion, so a hostile nesting cannot
// exhaust ours.
bool Reader::SkipGroup(uint64_t number) {
  std::vector<uint64_t> open{number};
  while (!open.empty()) {
    uint64_t n, v;
    int t;
    if (!Key(n, t)) return false;
    bool ok = true;
    switch (t) {
      case kVarint:
        ok = Varint(v);
        break;
      case kFixed64:
        ok = Skip(8);
        break;
      case kLengthDelimited:
        ok = Varint(v) && Skip(v);
        break;
      case kFixed32:
        ok = Skip(4);
        break;
      case kStartGroup:
        open.push_back(n);
        break;
      case kEndGroup:
        ok = n == open.back();
        open.pop_back();
        break;
      default:
        ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

bool Reader::Next(Field& f) {
  if (!Key(f.number, f.wireType)) return false;
  const uint8_t* start = p;
  uint64_t v;
  bool ok = false;
  switch (f.wireType) {
    case kVarint:
      ok = Varint(v);
      break;
    case kFixed64:
      ok = Skip(8);
      break;
    case kLengthDelimited:
      ok = Varint(v);
      if (ok) {
        const uint8_t* content = p;
        ok = Skip(v);
        f.content = {reinterpret_cast<const char*>(content),
                     static_cast<size_t>(p - content)};
      }
      break;
    case kFixed32:
      ok = Skip(4);
      break;
    case kStartGroup:
      ok = SkipGroup(f.number);
      break;
    default:  // an end group with none open, or wire type 6 or 7
      return false;
  }
  f.raw = {reinterpret_cast<const char*>(start),
           static_cast<size_t>(p - start)};
  return ok;
}

// A value is read whole before what it holds is looked at, so a length that
// runs past the end is the first fault even when the bytes it would cover
// hold a bad string.
Failure Check(std::string_view payload, const Descriptor& type) {
  Reader in(payload);
  Field f;
  while (!in.Done()) {
    if (!in.Next(f)) return Failure::kWireFormat;
    const FieldDescriptor* field = Declared(type, f);
    if (field == nullptr || f.wireType != kLengthDelimited) continue;
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      const Failure sub = Check(f.content, *field->message_type());
      if (sub != Failure::kNone) return sub;
    } else if (field->type() == FieldDescriptor::TYPE_STRING &&
               !base::ValidUtf8(f.content)) {
      return Failure::kInvalidUtf8;
    }
  }
  return Failure::kNone;
}

void Reencode(std::string_view payload, const Descriptor& type,
              std::string& out, Form form) {
  SmallArray<Slot> slots(type.field_count());
  std::vector<Field> unknown;
  Reader in(payload);
  Field f;
  while (!in.Done() && in.Next(f)) {
    const FieldDescriptor* field = Declared(type, f);
    if (field == nullptr) {
      if (f.wireType != kStartGroup || form == Form::kExact) {
        unknown.push_back(f);
      }
      continue;
    }
    Slot& slot = slots[field->index()];
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      slot.AddPart(f.content);
    } else {
      slot.seen = true;
      slot.last = f.wireType == kLengthDelimited ? f.content : f.raw;
    }
  }

  SmallArray<const FieldDescriptor*> fields(type.field_count());
  for (int i = 0; i < type.field_count(); ++i) fields[i] = type.field(i);
  std::sort(fields.begin(), fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return a->number() < b->number();
            });
  for (const FieldDescriptor* field : fields) {
    const Slot& slot = slots[field->index()];
    if (!slot.seen) continue;
    switch (field->type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        if (!field->is_repeated()) {
          AppendMessage(out, *field, slot, form);
        } else if (slot.parts.empty()) {
          AppendMessage(out, *field, Slot{true, slot.last, {}}, form);
        } else {
          for (std::string_view part : slot.parts) {
            AppendMessage(out, *field, Slot{true, part, {}}, form);
          }
        }
        break;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
        if (!slot.last.empty()) {
          AppendLengthDelimited(out, field->number(), slot.last);
        }
        break;
      default:
        AppendScalar(out, *field, slot.last);
    }
  }
  for (const Field& u : unknown) {
    AppendKey(out, u.number, u.wireType);
    if (form == Form::kExact || u.wireType == kFixed32 ||
        u.wireType == kFixed64) {
      out.append(u.raw);
    } else if (u.wireType == kVarint) {
      AppendVarint(out, VarintValue(u.raw));
    } else {
      AppendVarint(out, u.content.size());
      out.append(u.content);
    }
  }
}

bool Covers(const Descriptor& type) {
  std::vector<const Descriptor*> path;
  return CoversFrom(type, path);
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

size_t KeySize(uint64_t number, int wireType) {
  return VarintSize(number << 3 | static_cast<uint64_t>(wireType));
}

void AppendKey(std::string& out, uint64_t number, int wireType) {
  AppendVarint(out, number << 3 | static_cast<uint64_t>(wireType));
}

void AppendLengthDelimited(std::string& out, uint64_t number,
                           std::string_view bytes) {
  AppendKey(out, number, kLengthDelimited);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace drivlet::events::wire
