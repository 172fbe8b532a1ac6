// A small reader for the XML replies of S3-compatible storage: elements,
// their character data and children; attributes, comments, processing
// instructions and the declaration are read and dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drivlet::upload {

// One element: its name as written (a prefix kept), the character data
// directly inside it (entities and CDATA decoded, pieces around children
// joined) and its child elements in order.
struct XmlElement {
  std::string name;
  std::string text;
  std::vector<XmlElement> children;

  // The first child called name, or null.
  const XmlElement* Child(std::string_view childName) const;
  // The text of the first child called name; empty when there is none.
  std::string ChildText(std::string_view childName) const;
};

// The deepest nesting the reader follows; deeper documents are refused.
inline constexpr std::size_t kMaxXmlDepth = 32;

// Reads a document of one root element. Fails, never throws, on anything
// else, with "xml: <what> at byte <offset>": a missing or second root,
// mismatched or unclosed tags, a bad name, an unknown entity, a character
// reference outside Unicode, NUL bytes, nesting deeper than kMaxXmlDepth.
base::Result<XmlElement> ParseXml(std::string_view text);

}  // namespace drivlet::upload
