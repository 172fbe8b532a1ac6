// Slice: a view of bytes with the owner that keeps them alive, and Slices, a
// gather list of them, so that a payload can be assembled from pieces of
// other buffers (a received frame's image, say) without copying them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drivlet::base {

struct Slice {
  // Keeps bytes valid for as long as the slice lives; null for bytes that
  // outlive every user (static data).
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

using Slices = std::vector<Slice>;

// A slice of the whole of s, owned by s.
inline Slice SliceOf(std::shared_ptr<const std::string> s) {
  std::string_view bytes(*s);
  return {std::move(s), bytes};
}

inline std::size_t TotalSize(const Slices& slices) {
  std::size_t n = 0;
  for (const Slice& s : slices) n += s.bytes.size();
  return n;
}

}  // namespace drivlet::base
