// The step from a record's bytes to its place in the dataset: the decoded
// record, its record set's folder name, its catalog line; and the manifest.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "events/events.pb.h"

namespace drivlet::dataset {

// The catalog's keys, in the order every line writes them. Lines of an
// older writer have the first kOlderCatalogKeys only (no image_bytes).
inline constexpr std::array<const char*, 11> kCatalogKeys = {
    "index",      "image",       "steering",   "confidence",
    "frame_name", "frame_id",    "created_at", "steering_frame_id",
    "record_set", "received_at", "image_bytes"};
inline constexpr std::size_t kOlderCatalogKeys = 10;

// Why a record is not kept.
enum class Refusal {
  kNone,
  kUndecodable,  // the bytes are not a record
  kUnsafeName,   // its record-set id cannot name a folder
};

// A record ready to be written.
struct Planned {
  // Everything but the image, which image views in the payload (valid as
  // long as the payload's bytes are); null when refused.
  std::unique_ptr<events::RecordMessage> record;
  std::string_view image;
  // Holds the image when it could not be viewed in place.
  std::shared_ptr<const std::string> ownedImage;
  Refusal refusal = Refusal::kNone;
  base::Error err;  // the reason, for the log line, when refused
};

// Decodes payload as a record, the image left in place, and checks its
// record-set id. The record and image are what decoding the whole payload
// gives, with the image moved out of record->frame(). Refuses bytes
// that do not decode ("unable to unmarshal protobuf events.RecordMessage:
// <codec error>") and an id that IsSafeName refuses ("record set <id
// quoted> is not a safe folder name"). Safe from any thread.
Planned PlanRecord(std::string_view payload);

// The catalog line of record, numbered index, received at receivedAt,
// whose image file holds imageBytes bytes: one JSON object with the keys of
// kCatalogKeys and a newline. created_at is null when the frame carries no
// valid creation time; a non-finite steering or confidence is null.
std::string CatalogLine(const events::RecordMessage& record,
                        std::uint64_t index,
                        std::chrono::system_clock::time_point receivedAt,
                        std::uint64_t imageBytes);

}  // namespace drivlet::dataset
