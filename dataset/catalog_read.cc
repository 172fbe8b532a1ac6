// Catalog lines back to their values.
#include "dataset/catalog_read.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dataset/catalog.h"
#include "dataset/json.h"
#include "dataset/json_read.h"
#include "dataset/naming.h"

namespace drivlet::dataset {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

// A string value, or empty for null and anything else.
std::string Text(const Json& v) {
  return v.kind == Json::kString ? v.text : "";
}

// A number as written, or "null".
std::string Number(const Json& v) {
  // Keeping the text rather than a double lets EntryLine write back the same digits.
  return v.kind == Json::kNumber ? v.text : "null";
}

}  // namespace

// Takes the values by key, wherever they stand, then reports the first check that fails. Key order
// comes last, so that error means index, image and image_bytes have passed and EntryLine can write
// the line anew. An unknown or repeated key also counts as out of order; of repeated keys the last
// value wins.
base::Error ReadCatalogLine(std::string_view line, CatalogEntry& e) {
  e = CatalogEntry();
  const std::optional<Json> v = ParseJson(line);
  if (!v || v->kind != Json::kObject) return base::NewError("not valid JSON");
  std::string keys;
  bool inOrder = v->members.size() == kCatalogKeys.size() ||
                 v->members.size() == kOlderCatalogKeys;
  for (std::size_t i = 0; i < v->members.size(); ++i) {
    const auto& [key, value] = v->members[i];
    if (i > 0) keys += ',';
    keys += key;
    // The bound is tested first, since an object with more than 11 members would otherwise index
    // past kCatalogKeys.
    if (i >= kCatalogKeys.size() || key != kCatalogKeys[i]) inOrder = false;
  }
  bool indexOk = false;
  // True from the start because an older line has no image_bytes; indexOk starts false because
  // index is required.
  bool bytesOk = true;
  for (const auto& [key, value] : v->members) {
    if (key == "index") {
      indexOk = WholeNumber(&value, e.index) && e.index > 0;
    } else if (key == "image") {
      e.image = Text(value);
    } else if (key == "steering") {
      e.steering = Number(value);
    } else if (key == "confidence") {
      e.confidence = Number(value);
    } else if (key == "frame_name") {
      e.frameName = Text(value);
    } else if (key == "frame_id") {
      e.frameId = Text(value);
    } else if (key == "created_at") {
      e.createdAt = Text(value);
    } else if (key == "steering_frame_id") {
      e.steeringFrameId = Text(value);
    } else if (key == "record_set") {
      e.recordSet = Text(value);
    } else if (key == "received_at") {
      e.receivedAt = Text(value);
    } else if (key == "image_bytes") {
      std::uint64_t n = 0;
      bytesOk = WholeNumber(&value, n);
      if (bytesOk) e.imageBytes = n;
    }
  }
  if (!indexOk) return base::NewError("index is not a number from 1");
  // For index 7 the image must be images/000007.jpg, so a line cannot point at the file of another
  // index.
  if (e.image != ImagePath(e.index)) {
    return base::Errorf("image is not %s", ImagePath(e.index));
  }
  if (!bytesOk) return base::NewError("image_bytes is not a whole number");
  if (!inOrder) return base::Errorf("keys out of order: %s", keys);
  return {};
}

std::string EntryLine(const CatalogEntry& e) {
  std::string out = "{";
  AppendJsonKey(out, kCatalogKeys[0]);
  out += std::to_string(e.index) + ',';
  AppendJsonKey(out, kCatalogKeys[1]);
  AppendJsonString(out, e.image);
  out += ',';
  AppendJsonKey(out, kCatalogKeys[2]);
  // Empty means the key was not on the line; the bare word null keeps the output valid JSON.
  out += e.steering.empty() ? "null" : e.steering;
  out += ',';
  AppendJsonKey(out, kCatalogKeys[3]);
  out += e.confidence.empty() ? "null" : e.confidence;
  out += ',';
  AppendJsonKey(out, kCatalogKeys[4]);
  AppendJsonString(out, e.frameName);
  out += ',';
  AppendJsonKey(out, kCatalogKeys[5]);
  AppendJsonString(out, e.frameId);
  out += ',';
  AppendJsonKey(out, kCatalogKeys[6]);
  AppendJsonStringOrNull(out, e.createdAt);
  out += ',';
  AppendJsonKey(out, kCatalogKeys[7]);
  AppendJsonString(out, e.steeringFrameId);
  out += ',';
  AppendJsonKey(out, kCatalogKeys[8]);
  AppendJsonString(out, e.recordSet);
  out += ',';
  AppendJsonKey(out, kCatalogKeys[9]);
  AppendJsonStringOrNull(out, e.receivedAt);
  // An entry without a size gives ten keys, the older form, which ReadCatalogLine accepts.
  if (e.imageBytes) {
    out += ',';
    AppendJsonKey(out, kCatalogKeys[10]);
    out += std::to_string(*e.imageBytes);
  }
  out += "}\n";
  return out;
}

// Reads in chunks and carries an unfinished line over in line. For the bytes "ab\ncd" onLine gets
// ab at offset 0, and the extent is 1 line, 3 bytes complete, 5 in all; cd stays unreported. The
// view given to onLine lasts only for that call, as the buffers are reused.
base::Result<CatalogExtent> ForEachLine(
    int fd, const std::string& what,
    const std::function<void(std::string_view, std::uint64_t)>& onLine) {
  CatalogExtent x;
  std::string chunk(kReadChunk, '\0'), line;
  std::uint64_t lineStart = 0;
  for (;;) {
    // Reads at x.size, so fd's own file position is neither used nor moved.
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(),
                              static_cast<off_t>(x.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {x, base::Errorf("unable to read %s: %s", what,
                              std::strerror(errno))};
    }
    if (n == 0) break;
    std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
    std::uint64_t at = x.size;
    x.size += static_cast<std::uint64_t>(n);
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      // Nothing carried over means the line began in this chunk and can be passed without a copy;
      // otherwise it began in an earlier chunk, at lineStart.
      if (line.empty()) {
        onLine(rest.substr(0, nl), at);
      } else {
        line.append(rest.substr(0, nl));
        onLine(line, lineStart);
        line.clear();
      }
      at += nl + 1;
      rest.remove_prefix(nl + 1);
      lineStart = at;
      x.complete = at;
      ++x.lines;
    }
    line.append(rest);
  }
  return {x, {}};
}

}  // namespace drivlet::dataset
