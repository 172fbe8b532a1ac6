/*
 * Pins down, with tables of inputs and expected results, how a proxy is chosen from environment
 * variables and when a no-proxy list bypasses it. The choosing functions take the environment as a
 * lookup function, so each case supplies its own map in place of the process environment. The
 * chosen proxy is flattened to one string, "direct" for none, so a mismatch shows scheme,
 * credentials, host and port together.
 */
#include "mqtt/proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup keeps a reference to env, so the map must outlive it; a temporary map would leave it
// dangling once the full expression ends. A missing name yields an empty string, so unset and
// empty variables look alike to the code under test.
EnvLookup LookupIn(const Env& env) {
  return [&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

std::string Describe(const std::optional<ProxyServer>& p) {
  if (!p) return "direct";
  std::string out = p->scheme + "://";
  // Credentials are printed as stored, without percent-encoding, so the "credentials" row can tell
  // that u%20x and p%40ss were decoded: it expects "u x:p@ss@". The colon is written even when the
  // password is empty, hence "u:@" for a user alone.
  if (p->hasAuth) out += p->user + ":" + p->password + "@";
  return out + p->host + ":" + p->port;
}

TEST(ProxyTest, NoProxyMatches) {
  const struct {
    const char* noProxy;
    const char* host;
    const char* port;
    bool want;
  } cases[] = {
      {"", "broker", "1883", false},
      {"*", "broker", "1883", true},
      {"broker", "broker", "1883", true},
      {"broker", "BROKER.", "1883", true},
      {" other , Broker ", "broker", "1883", true},
      {"other", "broker", "1883", false},
      // Domains match themselves and their subdomains, with or without
      // a leading dot or "*.", but never a longer name that merely ends
      // the same way.
      {"example.com", "example.com", "1", true},
      {"example.com", "b.example.com", "1", true},
      {".example.com", "example.com", "1", true},
      {".example.com", "a.b.example.com", "1", true},
      {"*.example.com", "b.example.com", "1", true},
      {"example.com", "badexample.com", "1", false},
      {"b.example.com", "example.com", "1", false},
      // Ports narrow an entry to one port.
      {"broker:1883", "broker", "1883", true},
      {"broker:1883", "broker", "8883", false},
      {"10.0.0.1:1883", "10.0.0.1", "8883", false},
      // Addresses and networks; names are never resolved.
      {"10.0.0.1", "10.0.0.1", "1", true},
      {"10.0.0.1", "10.0.0.2", "1", false},
      {"10.0.0.0/8", "10.200.3.4", "1", true},
      {"10.0.0.0/8", "11.0.0.1", "1", false},
      {"192.168.1.0/23", "192.168.0.9", "1", true},
      {"192.168.1.0/24", "192.168.0.9", "1", false},
      {"0.0.0.0/0", "8.8.8.8", "1", true},
      {"127.0.0.0/8", "localhost", "1", false},
      {"::1", "::1", "1", true},
      {"[::1]:1883", "::1", "1883", true},
      {"[::1]:1883", "[::1]", "1884", false},
      {"fd00::/8", "fd12:3456::1", "1", true},
      {"fd00::/8", "fe80::1", "1", false},
      {"fd00::/8", "10.0.0.1", "1", false},
      {"10.0.0.0/33", "10.0.0.1", "1", false},
      // A prefix longer than the address matches nothing, not even the
      // address itself (it must not act as /32 or /128).
      {"10.0.0.1/32", "10.0.0.1", "1", true},
      {"10.0.0.1/33", "10.0.0.1", "1", false},
      {"::1/128", "::1", "1", true},
      {"::1/129", "::1", "1", false},
      {"10.0.0.0/x", "10.0.0.1", "1", false},
      {"10.0.0.1", "::ffff:10.0.0.2", "1", false},
      {",,", "broker", "1", false},
      {".", "broker", "1", false},
  };
  for (const auto& c : cases) {
    // The rows have no name of their own, so the trace carries all three inputs to identify a
    // failing one.
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host + ":" + c.port);
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.want);
  }
}

TEST(ProxyTest, Socks5ProxyFor) {
  // The rows fix the precedence: a non-empty upper-case variable beats the lower-case one, an
  // empty one falls back to it. The bypass list follows the same preference: NO_PROXY names only
  // "other", so broker is still proxied although no_proxy lists it. A value with another scheme,
  // no scheme, no host or a broken bracket expects a direct connection, not an error. Without a
  // port, 1080 is expected.
  const struct {
    const char* name;
    Env env;
    const char* host;
    const char* want;
  } cases[] = {
      {"unset", {}, "broker", "direct"},
      {"lower case",
       {{"all_proxy", "socks5://p:1081"}},
       "broker",
       "socks5://p:1081"},
      {"upper case",
       {{"ALL_PROXY", "socks5h://p:1081"}},
       "broker",
       "socks5h://p:1081"},
      {"upper case wins",
       {{"all_proxy", "socks5://low:1"}, {"ALL_PROXY", "socks5://up:2"}},
       "broker",
       "socks5://up:2"},
      {"empty upper case falls back",
       {{"ALL_PROXY", ""}, {"all_proxy", "socks5://low:1"}},
       "broker",
       "socks5://low:1"},
      {"empty lower case, upper case set",
       {{"all_proxy", ""}, {"ALL_PROXY", "socks5://up:2"}},
       "broker",
       "socks5://up:2"},
      {"default port",
       {{"all_proxy", "socks5://p"}},
       "broker",
       "socks5://p:1080"},
      {"scheme case",
       {{"all_proxy", "SOCKS5H://p"}},
       "broker",
       "socks5h://p:1080"},
      {"credentials",
       {{"all_proxy", "socks5://u%20x:p%40ss@p:9"}},
       "broker",
       "socks5://u x:p@ss@p:9"},
      {"user only",
       {{"all_proxy", "socks5://u@p:9"}},
       "broker",
       "socks5://u:@p:9"},
      {"http scheme means direct",
       {{"all_proxy", "http://p:3128"}},
       "broker",
       "direct"},
      {"no scheme means direct", {{"all_proxy", "p:1080"}}, "broker", "direct"},
      {"unparsable means direct",
       {{"all_proxy", "socks5://[p:1080"}},
       "broker",
       "direct"},
      {"no host means direct",
       {{"all_proxy", "socks5://"}},
       "broker",
       "direct"},
      {"NO_PROXY",
       {{"all_proxy", "socks5://p"}, {"NO_PROXY", "broker"}},
       "broker",
       "direct"},
      {"no_proxy",
       {{"all_proxy", "socks5://p"}, {"no_proxy", ".lan"}},
       "b.lan",
       "direct"},
      {"NO_PROXY wins over no_proxy",
       {{"all_proxy", "socks5://p"},
        {"NO_PROXY", "other"},
        {"no_proxy", "broker"}},
       "broker",
       "socks5://p:1080"},
      {"NO_PROXY for another host",
       {{"all_proxy", "socks5://p"}, {"NO_PROXY", "other,10.0.0.0/8"}},
       "broker",
       "socks5://p:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c.env lives in the table throughout the loop, so the reference held by the lookup stays
    // valid during the call.
    EXPECT_EQ(Describe(Socks5ProxyFor(c.host, "1883", LookupIn(c.env))),
              c.want);
  }
}

TEST(ProxyTest, HttpProxyFor) {
  const struct {
    const char* name;
    bool secure;
    Env env;
    const char* want;
  } cases[] = {
      {"unset", false, {}, "direct"},
      {"http_proxy for ws",
       false,
       {{"http_proxy", "http://p:3128"}},
       "http://p:3128"},
      {"HTTP_PROXY wins",
       false,
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
       "http://up:1"},
      {"https_proxy not for ws",
       false,
       {{"https_proxy", "http://p:3128"}},
       "direct"},
      {"https_proxy for wss",
       true,
       {{"https_proxy", "http://p:3128"}},
       "http://p:3128"},
      {"HTTPS_PROXY for wss",
       true,
       {{"HTTPS_PROXY", "p:3128"}},
       "http://p:3128"},
      {"http_proxy not for wss",
       true,
       {{"http_proxy", "http://p:3128"}},
       "direct"},
      {"bare host, default port", false, {{"http_proxy", "p"}}, "http://p:80"},
      {"credentials",
       false,
       {{"http_proxy", "http://u:pw@p:1"}},
       "http://u:pw@p:1"},
      {"socks scheme means direct",
       false,
       {{"http_proxy", "socks5://p:1080"}},
       "direct"},
      {"unparsable means direct",
       false,
       {{"http_proxy", "http://[p"}},
       "direct"},
      {"no_proxy",
       false,
       {{"http_proxy", "http://p:1"}, {"no_proxy", "broker:9001"}},
       "direct"},
      {"no_proxy other port",
       false,
       {{"http_proxy", "http://p:1"}, {"no_proxy", "broker:9002"}},
       "http://p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        Describe(HttpProxyFor(c.secure, "broker", "9001", LookupIn(c.env))),
        c.want);
  }
}

}  // namespace
}  // namespace drivlet::mqtt
