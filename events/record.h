// The frame view and the record as a gather list: a camera frame's parts
// found in place inside the received payload, and its record made of a
// small head, the received image and a small tail, byte for byte what
// encoding a record of the decoded frame gives, without copying the image.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/slice.h"
#include "events/wire.h"

namespace drivlet::events {

// A FrameMessage payload seen in place: every view points into the payload
// and is valid as long as its bytes are.
struct FrameView {
  // The bytes of each `id` reference, in received order; they merge into
  // one reference.
  std::vector<std::string_view> refs;
  // The image: the last `frame` value.
  std::string_view image;
  // The fields that go to the frame's unknown-field store, in received
  // order.
  std::vector<wire::Field> unknown;
};

// Decodes payload into view (which must be empty), failing with the texts,
// and in the input order, of Decode. Copies nothing of the payload.
// Safe from any thread.
base::Error DecodeFrameView(std::string_view payload, FrameView& view);

// The `id` string of the frame's (merged) reference; empty when there is
// none.
std::string FrameRefId(const FrameView& frame);

// The record's steering field (key, length and the steering message's
// encoding as Decode gives it), made once for each stored message.
std::string RecordSteeringField(std::string_view steeringEncoding);
// The record's record-set field; empty for an empty identifier.
std::string RecordSetField(std::string_view recordSet);

// Copies payload, a RecordMessage, into stripped without the image bytes of
// its frames, and views the last image in image: the same record less the
// image, as decoding gives, keys written in the fewest bytes. Walks the wire
// form only and checks no string: false on a wire-format fault, and the
// caller decodes payload whole, which gives the failure its text. Safe from
// any thread.
bool SplitRecordImage(std::string_view payload, std::string& stripped,
                      std::string_view& image);

// The record of frame, a steering field and a record-set field as a gather
// list: a head of keys, lengths and the re-encoded reference; the image as a
// slice owned by body; a tail of the unknown fields (long ones as slices
// owned by body too), the steering field and the record-set field. body is
// the owner of the payload's bytes; when null the list is valid only as long
// as the caller keeps the payload. recordSet must be valid UTF-8.
base::Slices RecordSlices(const FrameView& frame,
                          const std::shared_ptr<const void>& body,
                          std::shared_ptr<const std::string> steeringField,
                          std::shared_ptr<const std::string> recordSetField);

}  // namespace drivlet::events
