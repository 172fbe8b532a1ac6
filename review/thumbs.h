// Thumbnails of a record set's images, made with libjpeg-turbo's scaled
// decoding into the set's thumbs/ folder once, and made again only when
// missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "review/set_data.h"

namespace drivlet::review {

inline constexpr char kThumbsDir[] = "thumbs";

struct ThumbOptions {
  int width = 160;  // the smallest width a thumbnail has (unless the image
                    // is narrower)
  int quality = 75;
  unsigned threads = 0;  // 0: one per processor this process may run on
};

struct ThumbReport {
  std::uint64_t made = 0;
  std::uint64_t kept = 0;  // already there
  // "images/000012.jpg: <reason>" for each image without a thumbnail.
  std::vector<std::string> failed;
};

// The thumbnail of a set's image, relative to its folder:
// "images/000001.jpg" gives "thumbs/000001.jpg".
std::string ThumbPath(const std::string& image);

// Makes the missing thumbnails of set's records. Images that cannot be
// read or decoded are listed in the report and get none.
ThumbReport MakeThumbs(const SetData& set, const ThumbOptions& options);

// The processors this process may run on (its CPU affinity), at least 1.
unsigned UsableProcessors();

}  // namespace drivlet::review
