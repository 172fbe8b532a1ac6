#include "tools/options.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace drivlet::tools {
namespace {

TEST(BrokerForDisplayTest, DropsUserInformationOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"},
      {"tcp://u:secret@127.0.0.1:1883", "tcp://127.0.0.1:1883"},
      {"ssl://user@broker:8883", "ssl://broker:8883"},
      {"ws://u:p@[::1]:9001/mqtt", "ws://[::1]:9001/mqtt"},
      // An "@" in the password itself, and one after the authority.
      {"tcp://u:a@b@host:1", "tcp://host:1"},
      {"ws://host:1/path@x", "ws://host:1/path@x"},
      {"unix:///run/mosquitto.sock", "unix:///run/mosquitto.sock"},
      {"u:p@host:1", "host:1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BrokerForDisplay(c.in), c.want);
  }
}

// The tools take the service's variables: the broker's only when not
// empty, the password never shown in the listing.
TEST(DefineBusOptionsTest, DefaultsComeFromTheServiceVariables) {
  ::setenv("MQTT_BROKER", "", 1);
  ::setenv("MQTT_USERNAME", "rover", 1);
  ::setenv("MQTT_PASSWORD", "s3cret", 1);
  std::string out;
  flag::FlagSet flags(
      "tap", [&](std::string_view t) { out += t; }, [](int) {});
  BusSettings s;
  DefineBusOptions(flags, s);
  EXPECT_EQ(s.broker, "tcp://127.0.0.1:1883");
  EXPECT_EQ(s.username, "rover");
  EXPECT_EQ(s.password, "s3cret");
  flags.PrintDefaults();
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_NE(out.find("(default \"rover\")"), std::string::npos) << out;

  ::setenv("MQTT_BROKER", "ws://b:1/mqtt", 1);
  flag::FlagSet again(
      "tap", [](std::string_view) {}, [](int) {});
  DefineBusOptions(again, s);
  EXPECT_EQ(s.broker, "ws://b:1/mqtt");
  ::unsetenv("MQTT_BROKER");
  ::unsetenv("MQTT_USERNAME");
  ::unsetenv("MQTT_PASSWORD");
}

// User information in the URI wins over the options, as in the service.
TEST(ClientOptionsForTest, AppliesUriCredentials) {
  mqtt::ClientOptions o =
      ClientOptionsFor("tap", {"u:p@127.0.0.1:1", "x", "y"});
  EXPECT_EQ(o.broker, "tcp://u:p@127.0.0.1:1");
  EXPECT_EQ(o.username, "u");
  EXPECT_EQ(o.password, "p");
  EXPECT_EQ(o.clientId.rfind("drivlet-tap-", 0), 0u);
  EXPECT_FALSE(o.defaultPublishHandler);
}

}  // namespace
}  // namespace drivlet::tools
