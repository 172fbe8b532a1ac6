// Records to catalog lines and the manifest's text.
#include "dataset/catalog.h"

#include <utility>

#include "base/format.h"
#include "dataset/json.h"
#include "dataset/naming.h"
#include "events/codec.h"
#include "events/record.h"

namespace drivlet::dataset {
// Tries the in-place way first: SplitRecordImage views the image in payload and leaves the rest in
// stripped for the codec. When the split or that decode fails, the whole payload is decoded and
// the image moved into ownedImage. Either way the checks further down see one record and one err.
Planned PlanRecord(std::string_view payload) {
  Planned p;
  std::string stripped;
  base::Result<std::unique_ptr<events::RecordMessage>> decoded;
  if (events::SplitRecordImage(payload, stripped, p.image)) {
    decoded = events::DecodeAs<events::RecordMessage>(stripped);
  }
  // References into decoded, so the second decode below replaces what both names see; copies would
  // leave them stale.
  std::unique_ptr<events::RecordMessage>& record = decoded.value;
  base::Error& err = decoded.err;
  if (!record) {
    // Bytes the walk does not take (damage) go to the codec whole, which
    // gives the failure its text in input order.
    p.image = {};
    decoded = events::DecodeAs<events::RecordMessage>(payload);
    if (record && record->has_frame()) {
      std::string* frame = record->mutable_frame()->mutable_frame();
      // The string lives behind a shared_ptr, so p can be moved without its image view dangling: a
      // short string held in p itself would change address. The clear is needed because a
      // moved-from string has no defined content.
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
  // Handed over only after both checks, which keeps record null in a refused plan.
  p.record = std::move(record);
  return p;
}

std::string CatalogLine(const events::RecordMessage& record,
                        std::uint64_t index,
                        std::chrono::system_clock::time_point receivedAt,
                        std::uint64_t imageBytes) {
  // Absent submessages read as protobuf's default instances, so an empty record gives empty
  // strings and zeros here without a null test.
  const events::FrameRef& ref = record.frame().id();
  const events::SteeringMessage& steering = record.steering();
  std::string out;
  out.reserve(256 + ref.name().size() + ref.id().size() +
              steering.frame_ref().id().size() + record.recordset().size());
  out += '{';
  AppendJsonKey(out, kCatalogKeys[0]);
  out += std::to_string(index);
  out += ',';
  AppendJsonKey(out, kCatalogKeys[1]);
  AppendJsonString(out, ImagePath(index));
  out += ',';
  AppendJsonKey(out, kCatalogKeys[2]);
  AppendJsonFloat(out, steering.steering());
  out += ',';
  AppendJsonKey(out, kCatalogKeys[3]);
  AppendJsonFloat(out, steering.confidence());
  out += ',';
  AppendJsonKey(out, kCatalogKeys[4]);
  AppendJsonString(out, ref.name());
  out += ',';
  AppendJsonKey(out, kCatalogKeys[5]);
  AppendJsonString(out, ref.id());
  out += ',';
  AppendJsonKey(out, kCatalogKeys[6]);
  std::string created;
  // Built apart from out, so that a time AppendRfc3339 refuses, such as one with nanos of -1,
  // leaves no half-written text before the null.
  if (ref.has_created_at() && AppendRfc3339(created, ref.created_at().seconds(),
                                            ref.created_at().nanos())) {
    AppendJsonString(out, created);
  } else {
    out += "null";
  }
  out += ',';
  AppendJsonKey(out, kCatalogKeys[7]);
  AppendJsonString(out, steering.frame_ref().id());
  out += ',';
  AppendJsonKey(out, kCatalogKeys[8]);
  AppendJsonString(out, record.recordset());
  out += ',';
  AppendJsonKey(out, kCatalogKeys[9]);
  std::string received;
  AppendRfc3339(received, receivedAt);
  AppendJsonString(out, received);
  out += ',';
  AppendJsonKey(out, kCatalogKeys[10]);
  out += std::to_string(imageBytes);
  out += "}\n";
  return out;
}

}  // namespace drivlet::dataset
