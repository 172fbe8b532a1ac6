// The review pages: review.html in a set's folder and index.html at the
// dataset's top, each one self-contained (style, script and data inline;
// images are the set's own files), so they open from file:// offline.
#pragma once

#include <string>
#include <vector>

#include "review/info.h"
#include "review/set_data.h"

namespace drivlet::review {

inline constexpr char kReviewPage[] = "review.html";
inline constexpr char kIndexPage[] = "index.html";

// review.html of set. datasetDir is the dataset folder as the exclude
// command the page spells out should name it; hasThumb[k] tells whether
// the k-th record has its thumbnail. Images whose catalog path is not one
// of the set's own image files are left out of the page.
std::string ReviewPage(const SetData& set, const Figures& figures,
                       const std::string& datasetDir,
                       const std::vector<bool>& hasThumb);

// index.html: a table of the sets with their info figures, each linking to
// its review page where hasPage says it has one.
std::string IndexPage(const std::vector<SetData>& sets,
                      const std::vector<Figures>& figures,
                      const std::vector<bool>& hasPage);

// text with & < > " ' written as character references.
std::string EscapeHtml(const std::string& text);

}  // namespace drivlet::review
