// Broker URI normalising and parsing: never a crash, normalising twice
// changes nothing, and a parsed URI keeps its text and a lower-case scheme.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/uri.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "uri: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = drivlet::mqtt::NormaliseBrokerUri(in);
  if (drivlet::mqtt::NormaliseBrokerUri(once) != once) {
    Fail("normalising is not idempotent");
  }
  if (once.find("://") == std::string::npos) Fail("normalised without scheme");
  for (std::string_view text : {in, std::string_view(once)}) {
    auto uri = drivlet::mqtt::ParseUri(text);
    if (!uri) continue;
    if (uri->text != text) Fail("text not kept");
    for (char c : uri->scheme) {
      if (c >= 'A' && c <= 'Z') Fail("scheme not lower case");
    }
    if (uri->hasPassword && !uri->hasUser) Fail("password without user");
  }
  return 0;
}
