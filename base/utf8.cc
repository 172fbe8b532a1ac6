// The UTF-8 decoder.
#include "base/utf8.h"

namespace drivlet::base {

// Reads s[0] unconditionally, hence the non-empty precondition. r may hold a partial value when 0
// is returned.
std::size_t DecodeRune(std::string_view s, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  std::size_t n;
  // Smallest value that needs n bytes; a lower result is an overlong form.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loop, which indexes up to s[n - 1].
  if (n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    // For C3 A9, r starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // C0 AF, for example, yields 0x2F, below its minimum of 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Names and identifiers are mostly ASCII: a byte at a time, no decode.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const std::size_t n = DecodeRune(s.substr(i), r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace drivlet::base
