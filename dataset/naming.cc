// Record-set folder names and image file names.
#include "dataset/naming.h"

#include <cstdio>

namespace drivlet::dataset {
namespace {

// Made from a literal, so data() ends in a NUL and can be passed to %s in ImagePath.
constexpr std::string_view kImageSuffix = ".jpg";

// Plain ranges instead of isalnum keep the answer independent of the locale and shut out bytes
// above 0x7f.
bool SafeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name == "." || name == ".." || IsTemporaryName(name)) return false;
  for (const char c : name) {
    if (!SafeChar(c)) return false;
  }
  return true;
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // The name must be longer than the suffix, so ".x.tmp" matches but ".tmp" alone does not.
  return name.size() > kSuffix.size() && name[0] == '.' &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::string ImagePath(std::uint64_t index) {
  char buf[48];
  // The longest result is 7 characters of "images/", 20 digits, 4 of suffix and the NUL: 32 bytes,
  // within the buffer.
  const int n = std::snprintf(buf, sizeof buf, "%s/%06llu%s", kImagesDir,
                              static_cast<unsigned long long>(index),
                              kImageSuffix.data());
  return std::string(buf, static_cast<std::size_t>(n));
}

std::uint64_t ImageIndex(std::string_view fileName) {
  if (fileName.size() <= kImageSuffix.size() ||
      fileName.substr(fileName.size() - kImageSuffix.size()) != kImageSuffix) {
    return 0;
  }
  const std::string_view digits =
      fileName.substr(0, fileName.size() - kImageSuffix.size());
  // Six is the width ImagePath pads to. Nineteen digits reach at most 9999999999999999999, below
  // 2^64, so the sum cannot overflow.
  if (digits.size() < 6 || digits.size() > 19) return 0;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace drivlet::dataset
