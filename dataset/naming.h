// Names in the dataset: which record-set ids may become folder names, and
// the names of a set's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drivlet::dataset {

// The files of one record set's folder.
inline constexpr char kImagesDir[] = "images";
inline constexpr char kCatalogFile[] = "catalog.jsonl";
inline constexpr char kManifestFile[] = "manifest.json";

// The writer's temporary names: a new set's folder before it is renamed
// into place (in the dataset folder), an image before it is complete (in
// images/), a manifest before it replaces the old one. Only the writer
// uses names that start with a dot and end in ".tmp".
inline constexpr char kSetTemp[] = ".set.tmp";
inline constexpr char kManifestTemp[] = ".manifest.json.tmp";
inline constexpr char kCatalogTemp[] = ".catalog.jsonl.tmp";

// Whether name is one of the writer's temporary names.
bool IsTemporaryName(std::string_view name);

// The longest name a folder may have on the usual file systems.
inline constexpr std::size_t kMaxNameLength = 255;

// Whether a record-set id can name its folder: one to kMaxNameLength
// characters of A-Z a-z 0-9 . _ -, neither "." nor "..", nor a temporary
// name of the writer's. So it never holds a separator, never climbs out of
// the dataset folder and never names the folder itself.
bool IsSafeName(std::string_view name);

// The image file of the record numbered index (from 1), relative to the
// set's folder: "images/000001.jpg" (six digits at least).
std::string ImagePath(std::uint64_t index);

// The number of an image file name such as "000042.jpg"; 0 for a name that
// is not one (temporary files, strangers).
std::uint64_t ImageIndex(std::string_view fileName);

}  // namespace drivlet::dataset
