// Reading a set's catalog back: its lines one by one, each checked against
// the format the writer gives it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace drivlet::dataset {

// One catalog line's values; steering and confidence as written.
struct CatalogEntry {
  std::uint64_t index = 0;
  std::string image, steering, confidence, frameName, frameId, createdAt,
      steeringFrameId, recordSet, receivedAt;
  std::optional<std::uint64_t> imageBytes;  // none on an older line
};

// Reads line (without its newline) into e. Fails with "not valid JSON",
// "keys out of order: <keys>", "index is not a number from 1", "image is not
// <the index's image path>" or "image_bytes is not a whole number"; e holds
// what could be read even then, but nothing at all for invalid JSON.
base::Error ReadCatalogLine(std::string_view line, CatalogEntry& e);

// The line e would be with its keys in order, and a newline.
std::string EntryLine(const CatalogEntry& e);

// The extent of a catalog file.
struct CatalogExtent {
  std::uint64_t lines = 0;     // complete lines
  std::uint64_t complete = 0;  // bytes up to the last newline
  std::uint64_t size = 0;      // bytes in all; more means a torn last line
};

// Calls onLine for each complete line of the open file fd, from its start,
// with the line (without newline) and its byte offset. Fails with "unable to
// read <what>: <reason>".
base::Result<CatalogExtent> ForEachLine(
    int fd, const std::string& what,
    const std::function<void(std::string_view line, std::uint64_t offset)>&
        onLine);

}  // namespace drivlet::dataset
