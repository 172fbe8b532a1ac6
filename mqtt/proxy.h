// Proxy selection from the environment: the SOCKS5 proxy of the tcp and TLS
// transports and the HTTP proxy of the websocket transports. Pure: reads
// the environment only through the lookup it is given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drivlet::mqtt {

// A proxy server named by a proxy URI.
struct ProxyServer {
  std::string scheme;  // "socks5", "socks5h" or "http"
  std::string host;
  std::string port;
  bool hasAuth = false;  // the URI has user information
  std::string user;
  std::string password;
};

// Returns an environment variable's value, empty when it is unset.
using EnvLookup = std::function<std::string(const char* name)>;
// EnvLookup over the process environment.
std::string ProcessEnv(const char* name);

// The SOCKS5 proxy for a tcp or TLS connection to host:port, or nullopt for
// a direct one. The proxy URI comes from ALL_PROXY, or all_proxy when that
// is empty; it must be socks5:// or socks5h:// (port 1080 by default), and
// an unparsable one or another scheme means direct. Hosts listed in
// NO_PROXY (or no_proxy when that is empty) are reached directly.
std::optional<ProxyServer> Socks5ProxyFor(std::string_view host,
                                          std::string_view port,
                                          const EnvLookup& env = ProcessEnv);

// The HTTP proxy for a websocket connection to host:port, or nullopt for a
// direct one: HTTP_PROXY (or http_proxy) for ws, HTTPS_PROXY (or
// https_proxy) for wss, an http:// URI or a bare host[:port] (port 80 by
// default), with the same NO_PROXY rules.
std::optional<ProxyServer> HttpProxyFor(bool secure, std::string_view host,
                                        std::string_view port,
                                        const EnvLookup& env = ProcessEnv);

// True if a NO_PROXY value lists host (with port): "*", host names, domain
// suffixes ("example.com" and ".example.com" both match the domain and its
// subdomains), IP addresses, CIDR networks, and any of these with ":port".
// Entries are separated by commas; case and spaces do not matter.
bool NoProxyMatches(std::string_view noProxy, std::string_view host,
                    std::string_view port);

}  // namespace drivlet::mqtt
