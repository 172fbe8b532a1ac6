#include "cli/flags.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "flag/flag.h"

namespace drivlet::cli {
namespace {

// Clears the variables the helpers read and restores them afterwards, so
// that neither the caller's environment nor one case leaks into another.
class EnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kKeys[] = {
      "MQTT_BROKER", "MQTT_USERNAME", "MQTT_PASSWORD",      "MQTT_CLIENT_ID",
      "MQTT_QOS",    "MQTT_RETAIN",   "DRIVLET_TEST_VALUE",
  };

  void SetUp() override {
    for (const char* key : kKeys) {
      if (const char* v = std::getenv(key)) saved[key] = v;
      ::unsetenv(key);
    }
  }
  void TearDown() override {
    for (const char* key : kKeys) {
      const auto it = saved.find(key);
      if (it == saved.end()) {
        ::unsetenv(key);
      } else {
        ::setenv(key, it->second.c_str(), 1);
      }
    }
  }

  // Sets key to value, or unsets it for nullopt.
  static void SetEnv(const char* key, std::optional<std::string> value) {
    if (value) {
      ::setenv(key, value->c_str(), 1);
    } else {
      ::unsetenv(key);
    }
  }

  std::map<std::string, std::string> saved;
};

TEST_F(EnvTest, StringDefaultTakesNonEmptyVariable) {
  const struct {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "fallback"},
      {"", "fallback"},
      {"value", "value"},
      {" spaced value ", " spaced value "},
      {"tcp://user:pw@host:1883", "tcp://user:pw@host:1883"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    SetEnv("DRIVLET_TEST_VALUE", c.env);
    std::string value = "old";
    SetDefaultValueFromEnv(value, "DRIVLET_TEST_VALUE", "fallback");
    EXPECT_EQ(value, c.want);
  }
}

TEST_F(EnvTest, IntDefaultReadsDecimalOnly) {
  const struct {
    std::optional<std::string> env;
    std::int64_t want;
    const char* err;  // nullptr: success
  } cases[] = {
      {std::nullopt, 42, nullptr},
      {"", 42, nullptr},
      {"0", 0, nullptr},
      {"1", 1, nullptr},
      {"+5", 5, nullptr},
      {"-1", -1, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"1 ", 0, "parsing \"1 \": invalid syntax"},
      {"0x1", 0, "parsing \"0x1\": invalid syntax"},
      {"1_0", 0, "parsing \"1_0\": invalid syntax"},
      {"1e3", 0, "parsing \"1e3\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"--1", 0, "parsing \"--1\": invalid syntax"},
      {"\"1\"", 0, "parsing \"\\\"1\\\"\": invalid syntax"},
      {"9223372036854775808", 0,
       "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0,
       "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 0,
       "parsing \"99999999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    SetEnv("DRIVLET_TEST_VALUE", c.env);
    std::int64_t value = 0;
    ::testing::internal::CaptureStderr();
    const base::Error err =
        SetIntDefaultValueFromEnv(value, "DRIVLET_TEST_VALUE", 42);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(value, c.want);
      EXPECT_EQ(logged, "");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(value, 0) << "a failed conversion leaves the value as it was";
      // One plain-log line: date, time, message.
      const std::string want =
          std::string("unable to convert string to int: ") + c.err + "\n";
      ASSERT_GE(logged.size(), want.size());
      EXPECT_EQ(logged.substr(logged.size() - want.size()), want);
      EXPECT_EQ(logged.size(), want.size() + 20) << logged;
    }
  }
}

TEST_F(EnvTest, InitIntFlagReturnsTheValue) {
  EXPECT_EQ(InitIntFlag("MQTT_QOS", 0), 0);
  EXPECT_EQ(InitIntFlag("MQTT_QOS", 3), 3);
  ::setenv("MQTT_QOS", "-7", 1);
  EXPECT_EQ(InitIntFlag("MQTT_QOS", 0), -7);
}

TEST_F(EnvTest, InitIntFlagEndsWithStatus2OnBadValue) {
  for (const char* bad : {"abc", "0x1", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    ::setenv("MQTT_QOS", bad, 1);
    const std::string err = std::string("parsing \"") + bad + "\": ";
    EXPECT_EXIT(InitIntFlag("MQTT_QOS", 0), ::testing::ExitedWithCode(2),
                "unable to convert string to int: " + err +
                    "[a-z ]+\n[0-9/]+ [0-9:]+ invalid int value: " + err +
                    "[a-z ]+\n$");
  }
}

// Defines the six bus options on a set whose output is captured.
class MqttFlagSetTest : public EnvTest {
 protected:
  MqttFlagSetTest()
      : set(
            "dv", [this](std::string_view s) { out += s; },
            [this](int status) { exitStatus = status; }) {}

  void Init() {
    InitMqttFlagSet(set, "drivlet-record", broker, username, password, clientId,
                    qos, retain);
  }

  std::string out;
  std::optional<int> exitStatus;
  flag::FlagSet set;
  std::string broker, username, password, clientId;
  std::int64_t qos = 0;
  bool retain = false;
};

TEST_F(MqttFlagSetTest, DefaultsWithoutEnvironment) {
  Init();
  EXPECT_EQ(broker, "tcp://127.0.0.1:1883");
  EXPECT_EQ(clientId, "drivlet-record");
  EXPECT_EQ(username, "");
  EXPECT_EQ(password, "");
  EXPECT_EQ(set.ListingText(),
            "  -mqtt-broker string\n"
            "    \tBroker Uri, use MQTT_BROKER env if arg not set (default "
            "\"tcp://127.0.0.1:1883\")\n"
            "  -mqtt-client-id string\n"
            "    \tMqtt client id, use MQTT_CLIENT_ID env if args not set "
            "(default \"drivlet-record\")\n"
            "  -mqtt-password string\n"
            "    \tBroker Password, MQTT_PASSWORD env if args not set\n"
            "  -mqtt-qos int\n"
            "    \tQos to pusblish message, use MQTT_QOS env if arg not set\n"
            "  -mqtt-retain\n"
            "    \tRetain mqtt message, if not set, true if MQTT_RETAIN env "
            "variable is set\n"
            "  -mqtt-username string\n"
            "    \tBroker Username, use MQTT_USERNAME env if arg not set\n");
}

TEST_F(MqttFlagSetTest, DefaultsFromEnvironmentNeverShowThePassword) {
  ::setenv("MQTT_BROKER", "ssl://broker.example:8883", 1);
  ::setenv("MQTT_USERNAME", "rover", 1);
  ::setenv("MQTT_PASSWORD", "s3cret \"pw\"", 1);
  ::setenv("MQTT_CLIENT_ID", "car-1", 1);
  qos = 1;
  retain = true;
  Init();
  EXPECT_EQ(broker, "ssl://broker.example:8883");
  EXPECT_EQ(username, "rover");
  EXPECT_EQ(password, "s3cret \"pw\"");
  EXPECT_EQ(clientId, "car-1");
  const std::string listing = set.ListingText();
  EXPECT_EQ(listing,
            "  -mqtt-broker string\n"
            "    \tBroker Uri, use MQTT_BROKER env if arg not set (default "
            "\"ssl://broker.example:8883\")\n"
            "  -mqtt-client-id string\n"
            "    \tMqtt client id, use MQTT_CLIENT_ID env if args not set "
            "(default \"car-1\")\n"
            "  -mqtt-password string\n"
            "    \tBroker Password, MQTT_PASSWORD env if args not set\n"
            "  -mqtt-qos int\n"
            "    \tQos to pusblish message, use MQTT_QOS env if arg not set "
            "(default 1)\n"
            "  -mqtt-retain\n"
            "    \tRetain mqtt message, if not set, true if MQTT_RETAIN env "
            "variable is set (default true)\n"
            "  -mqtt-username string\n"
            "    \tBroker Username, use MQTT_USERNAME env if arg not set "
            "(default \"rover\")\n");
  EXPECT_EQ(listing.find("s3cret"), std::string::npos);
}

// The listing hides a URI password by the text, whatever characters it
// holds, even where the URI does not parse; the URI itself is kept whole.
TEST_F(MqttFlagSetTest, ListingMasksAnyUriPassword) {
  const struct {
    std::string uri;
    std::string listed;
  } cases[] = {
      {"tcp://alice:SECRET@127.0.0.1:1883", "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:SECRET#1@127.0.0.1:1883",
       "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:se/cret@127.0.0.1:1883",
       "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:se?cret@127.0.0.1:1883",
       "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:se@cret@127.0.0.1:1883",
       "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:se%40c%zz@127.0.0.1:1883",
       "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:se:cr:et@127.0.0.1:1883",
       "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:[se]c[@[::1]:1883", "tcp://alice:xxxxx@[::1]:1883"},
      {"tcp://alice:s e c@127.0.0.1:1883", "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:se\ncret\r@127.0.0.1:1883",
       "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:se\\cr\\@127.0.0.1:1883",
       "tcp://alice:xxxxx@127.0.0.1:1883"},
      {"tcp://alice:#/?@%:[ \n\\@h", "tcp://alice:xxxxx@h"},
      {"ws://alice:p/w@broker:8080/mqtt", "ws://alice:xxxxx@broker:8080/mqtt"},
      {"TCP://alice:pw@h:1", "TCP://alice:xxxxx@h:1"},
      {"alice:pw@h:1883", "alice:xxxxx@h:1883"},
      {"tcp://alice:@h:1883", "tcp://alice:xxxxx@h:1883"},
      // No password: shown as it is.
      {"tcp://alice@127.0.0.1:1883", "tcp://alice@127.0.0.1:1883"},
      {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"},
      {"ws://broker:8080/mqtt", "ws://broker:8080/mqtt"},
      {"unix:///run/mqtt.sock", "unix:///run/mqtt.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    ::setenv("MQTT_BROKER", c.uri.c_str(), 1);
    flag::FlagSet s(
        "dv", [](std::string_view) {}, [](int) {});
    InitMqttFlagSet(s, "drivlet-record", broker, username, password, clientId,
                    qos, retain);
    EXPECT_EQ(broker, c.uri) << "the setting itself is not masked";
    const std::string listing = s.ListingText();
    const std::string entry =
        "  -mqtt-broker string\n    \tBroker Uri, use MQTT_BROKER env if arg "
        "not set (default " +
        base::Quote(c.listed) + ")\n";
    EXPECT_EQ(listing.substr(0, entry.size()), entry);
  }
}

TEST_F(MqttFlagSetTest, EmptyBrokerAndClientIdFallBack) {
  ::setenv("MQTT_BROKER", "", 1);
  ::setenv("MQTT_CLIENT_ID", "", 1);
  ::setenv("MQTT_USERNAME", "", 1);
  Init();
  EXPECT_EQ(broker, "tcp://127.0.0.1:1883");
  EXPECT_EQ(clientId, "drivlet-record");
  EXPECT_EQ(username, "");
}

TEST_F(MqttFlagSetTest, OptionsWinOverEnvironment) {
  ::setenv("MQTT_BROKER", "tcp://env:1", 1);
  ::setenv("MQTT_PASSWORD", "from-env", 1);
  Init();
  ASSERT_TRUE(set.Parse({"-mqtt-broker=", "--mqtt-password", "-x",
                         "-mqtt-client-id", "", "-mqtt-qos=0x10",
                         "-mqtt-retain=false", "-mqtt-username=u"}));
  EXPECT_EQ(broker, "");
  EXPECT_EQ(password, "-x");
  EXPECT_EQ(clientId, "");
  EXPECT_EQ(qos, 16);
  EXPECT_FALSE(retain);
  EXPECT_EQ(username, "u");
  EXPECT_EQ(out, "");
}

TEST_F(MqttFlagSetTest, InitMqttFlagsDefinesOnTheProcessSet) {
  ::setenv("MQTT_PASSWORD", "s3cret", 1);
  InitMqttFlags("drivlet-record", broker, username, password, clientId, qos,
                retain);
  const std::string listing = flag::CommandLine().ListingText();
  EXPECT_NE(listing.find("  -mqtt-broker string\n"), std::string::npos);
  EXPECT_NE(listing.find("  -mqtt-password string\n    \tBroker Password, "
                         "MQTT_PASSWORD env if args not set\n"),
            std::string::npos);
  EXPECT_EQ(listing.find("s3cret"), std::string::npos);
  const char* argv[] = {"dv", "-mqtt-qos", "2"};
  ASSERT_TRUE(flag::ParseCommandLine(3, argv));
  EXPECT_EQ(qos, 2);
}

}  // namespace
}  // namespace drivlet::cli
