#include "mqtt/uri.h"

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

TEST(UriTest, NormaliseBrokerUri) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {":1883", "tcp://127.0.0.1:1883"},
      {"broker:1883", "tcp://broker:1883"},
      {"localhost", "tcp://localhost"},
      {"tcp://broker:1883", "tcp://broker:1883"},
      {"ws://broker:9001/mqtt", "ws://broker:9001/mqtt"},
      {"unix:///run/mosquitto.sock", "unix:///run/mosquitto.sock"},
      // ":" is tested before "://": the loopback goes in front first.
      {"://x", "127.0.0.1://x"},
      {"", "tcp://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormaliseBrokerUri(c.in), c.want);
  }
}

TEST(UriTest, ParseUri) {
  const std::nullopt_t kNone = std::nullopt;
  const struct {
    const char* in;
    const char* scheme;
    std::optional<std::string> user;      // none: no user information
    std::optional<std::string> password;  // none: no password
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"tcp://127.0.0.1:1883", "tcp", kNone, kNone, "127.0.0.1", "1883", ""},
      {"TCP://Broker:1883", "tcp", kNone, kNone, "Broker", "1883", ""},
      {"MQTT+SSL://b:8883", "mqtt+ssl", kNone, kNone, "b", "8883", ""},
      {"tcp://[::1]:1883", "tcp", kNone, kNone, "::1", "1883", ""},
      {"tcp://[fe80::1%25eth0]:1", "tcp", kNone, kNone, "fe80::1%eth0", "1",
       ""},
      {"tcp://b", "tcp", kNone, kNone, "b", "", ""},
      {"tcp://b:", "tcp", kNone, kNone, "b", "", ""},
      {"tcp://bob@b:1", "tcp", "bob", kNone, "b", "1", ""},
      {"tcp://bob:@b:1", "tcp", "bob", "", "b", "1", ""},
      {"tcp://bob:s%3Acr%40t@b:1", "tcp", "bob", "s:cr@t", "b", "1", ""},
      // The last "@" ends the user information.
      {"tcp://a@b:c@h:1", "tcp", "a@b", "c", "h", "1", ""},
      {"ws://b:9001/mqtt?x=1#frag", "ws", kNone, kNone, "b", "9001",
       "/mqtt?x=1"},
      {"ws://b?x", "ws", kNone, kNone, "b", "", "?x"},
      {"unix:///run/m.sock", "unix", kNone, kNone, "", "", "/run/m.sock"},
      {"unix://m.sock", "unix", kNone, kNone, "m.sock", "", ""},
      {"unix://%2Frun%2Fm.sock", "unix", kNone, kNone, "/run/m.sock", "", ""},
      // A password may hold any byte; it is sent, never parsed.
      {"tcp://u:%00%0a@b:1", "tcp", "u", std::string("\0\n", 2), "b", "1", ""},
      {"http://h:80", "http", kNone, kNone, "h", "80", ""},
      {"socks5h://u:p@proxy", "socks5h", "u", "p", "proxy", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<Uri> uri = ParseUri(c.in);
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->hasUser, c.user.has_value());
    EXPECT_EQ(uri->user, c.user.value_or(""));
    EXPECT_EQ(uri->hasPassword, c.password.has_value());
    EXPECT_EQ(uri->password, c.password.value_or(""));
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->path, c.path);
    EXPECT_EQ(uri->text, c.in);
  }
}

TEST(UriTest, ParseUriRejects) {
  const char* cases[] = {
      "tcp://[::1:1883",       // unclosed "["
      "tcp://[::1]x:1883",     // junk after "]"
      "tcp://a]b:1",           // stray "]"
      "tcp://b:18x3",          // port with a letter
      "tcp://b:-1",            // port with a sign
      "tcp://b:65536",         // port out of range
      "tcp://b:1883\r\nX: y",  // control characters
      "tcp://b c:1",           // space
      "tcp://%zz:1",           // bad escape in the host
      "tcp://u:%4@b:1",        // truncated escape in the password
      "1tcp://b:1",            // scheme starting with a digit
      "t_p://b:1",             // character not allowed in a scheme
      "://b:1",                // empty scheme
      "nocolon",

      // Ports of more than five digits, whatever their value: the limit is
      // what keeps the number conversion from throwing.
      "tcp://h:99999999999999999999",
      "tcp://h:000001883",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseUri(in).has_value());
  }
}

}  // namespace
}  // namespace drivlet::mqtt
