// Proxy selection from the environment.
#include "mqtt/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "mqtt/uri.h"

namespace drivlet::mqtt {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// The first non-empty value of the two variables.
std::string FirstSet(const EnvLookup& env, const char* first,
                     const char* second) {
  std::string v = env(first);
  return v.empty() ? env(second) : v;
}

// An IPv4 or IPv6 address in network byte order; size 4 or 16, 0 if the
// text is not an address literal.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int size = 0;
};

Address ParseAddress(std::string_view text) {
  Address a;
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    s = s.substr(1, s.size() - 2);
  }
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.size = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.size = 16;
  }
  return a;
}

// True if addr lies in network/bits.
bool InNetwork(const Address& addr, const Address& network, int bits) {
  if (addr.size != network.size) return false;
  for (int i = 0; i < addr.size && bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((addr.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare IPv6 address into host
// and port (empty when none).
void SplitHostPort(std::string_view entry, std::string_view& host,
                   std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
    return;
  }
  size_t colon = entry.rfind(':');
  // More than one colon without brackets is an IPv6 address, not a port.
  if (colon == std::string_view::npos || entry.find(':') != colon) return;
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

bool EntryMatches(std::string_view entry, const std::string& host,
                  const Address& hostAddr, std::string_view port) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    if (hostAddr.size == 0) return false;
    Address network = ParseAddress(entry.substr(0, slash));
    std::string_view bitsText = entry.substr(slash + 1);
    if (network.size == 0 || bitsText.empty() || bitsText.size() > 3 ||
        !std::all_of(bitsText.begin(), bitsText.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    int bits = std::atoi(std::string(bitsText).c_str());
    if (bits > network.size * 8) return false;
    return InNetwork(hostAddr, network, bits);
  }
  std::string_view entryHost, entryPort;
  SplitHostPort(entry, entryHost, entryPort);
  if (!entryPort.empty() && entryPort != port) return false;
  if (entryHost.empty()) return false;
  Address entryAddr = ParseAddress(entryHost);
  if (entryAddr.size != 0 || hostAddr.size != 0) {
    return entryAddr.size == hostAddr.size &&
           std::memcmp(entryAddr.bytes.data(), hostAddr.bytes.data(),
                       entryAddr.size) == 0;
  }
  if (entryHost.substr(0, 2) == "*.") entryHost.remove_prefix(1);
  if (entryHost.front() == '.') entryHost.remove_prefix(1);
  if (entryHost.empty()) return false;
  if (host == entryHost) return true;
  return host.size() > entryHost.size() &&
         host.compare(host.size() - entryHost.size(), entryHost.size(),
                      entryHost) == 0 &&
         host[host.size() - entryHost.size() - 1] == '.';
}

// The proxy URI as a server, with defaultPort when it names none.
std::optional<ProxyServer> ToServer(const Uri& uri,
                                    const std::string& defaultPort) {
  if (uri.host.empty()) return std::nullopt;
  ProxyServer server;
  server.scheme = uri.scheme;
  server.host = uri.host;
  server.port = uri.port.empty() ? defaultPort : uri.port;
  server.hasAuth = uri.hasUser;
  server.user = uri.user;
  server.password = uri.password;
  return server;
}

bool Bypassed(const EnvLookup& env, std::string_view host,
              std::string_view port) {
  return NoProxyMatches(FirstSet(env, "NO_PROXY", "no_proxy"), host, port);
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host,
                    std::string_view port) {
  std::string h = Lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  // A fully qualified name ends with a dot that no entry carries.
  if (!h.empty() && h.back() == '.') h.pop_back();
  Address hostAddr = ParseAddress(h);
  std::string list = Lower(noProxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view()
                                           : rest.substr(comma + 1);
    if (!entry.empty() && EntryMatches(entry, h, hostAddr, port)) return true;
  }
  return false;
}

std::optional<ProxyServer> Socks5ProxyFor(std::string_view host,
                                          std::string_view port,
                                          const EnvLookup& env) {
  // Either spelling turns the proxy on, so a proxy set in upper case only is
  // never bypassed; the upper-case one is read first.
  std::string value = FirstSet(env, "ALL_PROXY", "all_proxy");
  if (value.empty()) return std::nullopt;
  std::optional<Uri> uri = ParseUri(value);
  if (!uri || (uri->scheme != "socks5" && uri->scheme != "socks5h")) {
    return std::nullopt;
  }
  if (Bypassed(env, host, port)) return std::nullopt;
  return ToServer(*uri, "1080");
}

std::optional<ProxyServer> HttpProxyFor(bool secure, std::string_view host,
                                        std::string_view port,
                                        const EnvLookup& env) {
  std::string value = secure ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                             : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::nullopt;
  if (value.find("://") == std::string::npos) value.insert(0, "http://");
  std::optional<Uri> uri = ParseUri(value);
  if (!uri || uri->scheme != "http") return std::nullopt;
  if (Bypassed(env, host, port)) return std::nullopt;
  return ToServer(*uri, "80");
}

}  // namespace drivlet::mqtt
