// Proxy selection from a fuzzed environment. The input, split at NUL
// bytes, gives the proxy variables, NO_PROXY, and the target host and port.
// A host that NO_PROXY lists is always reached directly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/proxy.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "proxy selection: %s\n", what);
  std::abort();
}

// The order is the input's layout: part i becomes the value of entry i, so NO_PROXY is the third
// part. Reordering changes what saved inputs mean.
const char* const kVariables[] = {"ALL_PROXY",   "all_proxy",  "NO_PROXY",
                                  "no_proxy",    "HTTP_PROXY", "http_proxy",
                                  "HTTPS_PROXY", "https_proxy"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  // Short input is padded with empty strings and parts after the tenth are dropped. The bytes "a",
  // NUL, "b" set ALL_PROXY to "a" and all_proxy to "b", and leave the host and port empty.
  parts.resize(10);
  const std::string& host = parts[8];
  const std::string& port = parts[9];
  std::map<std::string, std::string> env;
  for (size_t i = 0; i < 8; ++i) env[kVariables[i]] = parts[i];
  // An unknown name reads as an empty string, the same as a variable set to nothing.
  auto lookup = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };

  auto socks = drivlet::mqtt::Socks5ProxyFor(host, port, lookup);
  if (socks && socks->scheme != "socks5" && socks->scheme != "socks5h") {
    Fail("SOCKS proxy with another scheme");
  }
  for (bool secure : {false, true}) {
    auto http = drivlet::mqtt::HttpProxyFor(secure, host, port, lookup);
    if (http && http->scheme != "http") Fail("HTTP proxy with another scheme");
  }

  // The upper-case variable wins unless it is empty: with NO_PROXY "" and no_proxy "a", the list
  // is "a". The check below holds only while the selection code uses this same precedence.
  const std::string& noProxy =
      !env["NO_PROXY"].empty() ? env["NO_PROXY"] : env["no_proxy"];
  // Only a match is conclusive; without one, either a proxy or a direct connection is accepted.
  if (drivlet::mqtt::NoProxyMatches(noProxy, host, port)) {
    if (socks) Fail("NO_PROXY host sent through SOCKS");
    if (drivlet::mqtt::HttpProxyFor(false, host, port, lookup) ||
        drivlet::mqtt::HttpProxyFor(true, host, port, lookup)) {
      Fail("NO_PROXY host sent through HTTP proxy");
    }
  }
  if (!drivlet::mqtt::NoProxyMatches("*", host, port)) {
    Fail("\"*\" does not match every host");
  }
  return 0;
}
