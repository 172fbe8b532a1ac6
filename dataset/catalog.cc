// Records to catalog lines and the manifest's text.
#include "dataset/catalog.h"

#include <utility>

#include "base/format.h"
#include "dataset/json.h"
#include "dataset/naming.h"
#include "events/codec.h"

namespace drivlet::dataset {
namespace {

void Key(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

// A walk over one message's fields that sees keys and value extents only.
struct Fields {
  const char* p;
  const char* end;

  bool Varint(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10 && p < end; ++i) {
      const auto b = static_cast<unsigned char>(*p++);
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) return i < 9 || b <= 1;
    }
    return false;
  }
  // The next field: its number, wire type and whole extent (key included)
  // and, for a length-delimited one, its value. False at damage or at a
  // group, which the walk leaves to the codec.
  bool Next(std::uint64_t& number, int& type, std::string_view& whole,
            std::string_view& value) {
    const char* start = p;
    std::uint64_t key, n;
    if (!Varint(key)) return false;
    number = key >> 3;
    type = static_cast<int>(key & 7);
    if (number == 0 || number > (std::uint64_t{1} << 29) - 1) return false;
    switch (type) {
      case 0:
        if (!Varint(n)) return false;
        break;
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 2:
        if (!Varint(n) || n > static_cast<std::uint64_t>(end - p)) return false;
        value = std::string_view(p, n);
        p += n;
        break;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      default:
        return false;
    }
    whole = std::string_view(start, static_cast<std::size_t>(p - start));
    return true;
  }
};

void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Copies payload, a RecordMessage, into stripped without the image bytes
// (field 2 of each frame, field 1), and views the last of them in image:
// the same record, less the image, as decoding gives. False when the walk
// cannot tell (damage, groups); the caller then decodes payload whole.
bool StripImage(std::string_view payload, std::string& stripped,
                std::string_view& image) {
  constexpr std::uint64_t kFrame = 1, kImage = 2;
  constexpr int kLen = 2;
  stripped.clear();
  image = {};
  Fields top{payload.data(), payload.data() + payload.size()};
  std::uint64_t number;
  int type;
  std::string_view whole, value;
  while (top.p < top.end) {
    if (!top.Next(number, type, whole, value)) return false;
    if (number != kFrame || type != kLen) {
      stripped.append(whole);
      continue;
    }
    std::string frame;
    Fields inner{value.data(), value.data() + value.size()};
    std::uint64_t n;
    int t;
    std::string_view w, v;
    while (inner.p < inner.end) {
      if (!inner.Next(n, t, w, v)) return false;
      if (n == kImage && t == kLen) {
        image = v;
      } else {
        frame.append(w);
      }
    }
    stripped += static_cast<char>(kFrame << 3 | kLen);
    AppendVarint(stripped, frame.size());
    stripped += frame;
  }
  return true;
}

}  // namespace

Planned PlanRecord(std::string_view payload) {
  Planned p;
  std::string stripped;
  base::Result<std::unique_ptr<events::RecordMessage>> decoded;
  if (StripImage(payload, stripped, p.image)) {
    decoded = events::DecodeAs<events::RecordMessage>(stripped);
  }
  std::unique_ptr<events::RecordMessage>& record = decoded.value;
  base::Error& err = decoded.err;
  if (!record) {
    // Bytes the walk does not take (groups, damage) go to the codec whole,
    // which gives the failure its text or decodes what the walk left.
    p.image = {};
    decoded = events::DecodeAs<events::RecordMessage>(payload);
    if (record && record->has_frame()) {
      std::string* frame = record->mutable_frame()->mutable_frame();
      p.ownedImage = std::make_shared<std::string>(std::move(*frame));
      frame->clear();
      p.image = *p.ownedImage;
    }
  }
  if (err) {
    p.refusal = Refusal::kUndecodable;
    p.err = base::Errorf("unable to unmarshal protobuf %T: %v",
                         events::RecordMessage(), err);
    p.image = {};
    return p;
  }
  if (!IsSafeName(record->recordset())) {
    p.refusal = Refusal::kUnsafeName;
    p.err = base::Errorf("record set %q is not a safe folder name",
                         record->recordset());
    p.image = {};
    return p;
  }
  p.record = std::move(record);
  return p;
}

std::string CatalogLine(const events::RecordMessage& record,
                        std::uint64_t index,
                        std::chrono::system_clock::time_point receivedAt,
                        std::uint64_t imageBytes) {
  const events::FrameRef& ref = record.frame().id();
  const events::SteeringMessage& steering = record.steering();
  std::string out;
  out.reserve(256 + ref.name().size() + ref.id().size() +
              steering.frame_ref().id().size() + record.recordset().size());
  out += '{';
  Key(out, kCatalogKeys[0]);
  out += std::to_string(index);
  out += ',';
  Key(out, kCatalogKeys[1]);
  AppendJsonString(out, ImagePath(index));
  out += ',';
  Key(out, kCatalogKeys[2]);
  AppendJsonFloat(out, steering.steering());
  out += ',';
  Key(out, kCatalogKeys[3]);
  AppendJsonFloat(out, steering.confidence());
  out += ',';
  Key(out, kCatalogKeys[4]);
  AppendJsonString(out, ref.name());
  out += ',';
  Key(out, kCatalogKeys[5]);
  AppendJsonString(out, ref.id());
  out += ',';
  Key(out, kCatalogKeys[6]);
  std::string created;
  if (ref.has_created_at() && AppendRfc3339(created, ref.created_at().seconds(),
                                            ref.created_at().nanos())) {
    AppendJsonString(out, created);
  } else {
    out += "null";
  }
  out += ',';
  Key(out, kCatalogKeys[7]);
  AppendJsonString(out, steering.frame_ref().id());
  out += ',';
  Key(out, kCatalogKeys[8]);
  AppendJsonString(out, record.recordset());
  out += ',';
  Key(out, kCatalogKeys[9]);
  std::string received;
  AppendRfc3339(received, receivedAt);
  AppendJsonString(out, received);
  out += ',';
  Key(out, kCatalogKeys[10]);
  out += std::to_string(imageBytes);
  out += "}\n";
  return out;
}

}  // namespace drivlet::dataset
