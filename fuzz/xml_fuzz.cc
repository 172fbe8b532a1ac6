// The reader of the storage's XML replies fed arbitrary bytes. It must
// return an element or an error without crashing, and an element it
// returns must keep within the nesting limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "upload/xml.h"

namespace {

std::size_t Depth(const drivlet::upload::XmlElement& e) {
  std::size_t d = 0;
  for (const auto& c : e.children) d = std::max(d, Depth(c));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [xml, err] = drivlet::upload::ParseXml(text);
  if (err) {
    if (err.Text().rfind("xml: ", 0) != 0) {
      std::fprintf(stderr, "xml: error text %s\n", err.Text().c_str());
      std::abort();
    }
    return 0;
  }
  if (Depth(xml) > drivlet::upload::kMaxXmlDepth) {
    std::fprintf(stderr, "xml: nesting beyond the limit\n");
    std::abort();
  }
  (void)xml.ChildText("Code");
  return 0;
}
