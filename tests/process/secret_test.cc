// The password never reaches standard output or standard error of the
// built dv-record, on any path that prints: every parse error, the listing
// with and without its header, every way the first connection fails, a
// lost connection, a stop and a start abandoned, whether the password came
// by option, by environment or inside the broker URI.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/process.h"
#include "tests/testing/wire.h"

namespace drivlet {
namespace {

const std::string kDvRecord = DV_RECORD_PATH;
constexpr std::chrono::seconds kRunWait{60};

// Two halves that appear nowhere else, so that a half printed alone (a
// password cut at a delimiter) shows as well as the whole.
const std::string kHalf1 = "Sn7qPw4X";
const std::string kHalf2 = "k9Lm2ZrB";

// How the password reaches the process.
enum class Delivery {
  kOption,       // -mqtt-password, with -mqtt-username
  kEnvironment,  // MQTT_PASSWORD, with MQTT_USERNAME
  kUriInEnv,     // MQTT_BROKER=tcp://u:<password>@...
  kUriOption,    // -mqtt-broker tcp://u:<password>@...
  kOddUriInEnv,  // MQTT_BROKER with a password holding "#/?@", which no
                 // URI parser takes as user information
};

// What happens once the process runs, for the rows that get that far.
enum class Then { kNothing, kStop, kLoseConnection };

struct Row {
  const char* name;
  std::vector<std::string> args;  // "{pw}" is the password
  std::vector<std::string> env;
  // The broker URI without user information; "{fake}" is the fake broker's
  // host:port and "{closed}" a port where nothing listens.
  std::string broker = "tcp://{fake}";
  test::ConnectionScript script = {};
  int status = 1;
  std::string shows;  // a text on standard error that proves the path
  bool beforeConnect = false;
  bool needsNoArguments = false;  // the row's point is an empty command line
  Then then = Then::kNothing;
};

std::string Replace(std::string s, const std::string& from,
                    const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::vector<std::string> TopicArgs() {
  return {"-mqtt-topic-frame",         "s/camera",
          "-mqtt-topic-steering",      "s/steering",
          "-mqtt-topic-switch-record", "s/switch",
          "-mqtt-topic-records",       "s/records"};
}

TEST(SecretTest, PasswordIsNeverPrinted) {
  const std::string twice =
      "unable to connect to mqtt bus: unable to connect to mqtt bus: ";
  auto connack = [](uint8_t code) {
    test::ConnectionScript s;
    s.connackCode = code;
    return s;
  };
  // A TLS client's hello reads as a CONNECT here; the answer is no TLS.
  test::ConnectionScript notTls;
  notTls.connectReply = test::ConnectReply::kRaw;
  const std::string plain = "HTTP/1.1 400 Bad Request\r\n\r\n";
  notTls.rawReply.assign(plain.begin(), plain.end());
  test::ConnectionScript refuseCamera;
  refuseCamera.subackCodes = {{"s/camera", 0x80}};
  const Row rows[] = {
      // Settings that end the process before it connects.
      {"listing, no arguments",
       {},
       {},
       "tcp://{fake}",
       {},
       1,
       "  -mqtt-broker string\n",
       true,
       true},
      {"usage, -h", {"-h"}, {}, "tcp://{fake}", {}, 0, "Usage of ", true},
      {"bad flag syntax naming the password option",
       {"---mqtt-password={pw}"},
       {},
       "tcp://{fake}",
       {},
       2,
       "bad flag syntax: ---mqtt-password=xxxxx\nUsage of ",
       true},
      {"the password option taken as an integer value",
       {"-mqtt-qos", "-mqtt-password={pw}"},
       {},
       "tcp://{fake}",
       {},
       2,
       "invalid value \"-mqtt-password=xxxxx\" for flag -mqtt-qos: parse "
       "error\n",
       true},
      {"the password option taken as a bool value",
       {"-mqtt-retain=--mqtt-password={pw}"},
       {},
       "tcp://{fake}",
       {},
       2,
       "invalid boolean value \"--mqtt-password=xxxxx\" for -mqtt-retain: "
       "parse error\n",
       true},
      {"bad flag syntax naming the broker option",
       {"---mqtt-broker=tcp://u:{pw}@127.0.0.1:1"},
       {},
       "tcp://{fake}",
       {},
       2,
       "bad flag syntax: ---mqtt-broker=tcp://u:xxxxx@127.0.0.1:1\nUsage of ",
       true},
      {"the broker option taken as an integer value",
       {"-mqtt-qos", "-mqtt-broker=ws://u:{pw}@127.0.0.1:1/mqtt"},
       {},
       "tcp://{fake}",
       {},
       2,
       "invalid value \"-mqtt-broker=ws://u:xxxxx@127.0.0.1:1/mqtt\" for flag "
       "-mqtt-qos: parse error\n",
       true},
      {"bad integer",
       {"-mqtt-qos=x"},
       {},
       "tcp://{fake}",
       {},
       2,
       "invalid value \"x\" for flag -mqtt-qos: parse error\n",
       true},
      {"integer out of range",
       {"-mqtt-qos=99999999999999999999"},
       {},
       "tcp://{fake}",
       {},
       2,
       "value out of range\n",
       true},
      {"undefined option",
       {"-nope"},
       {},
       "tcp://{fake}",
       {},
       2,
       "flag provided but not defined: -nope\n",
       true},
      {"missing argument",
       {"-mqtt-client-id"},
       {},
       "tcp://{fake}",
       {},
       2,
       "flag needs an argument: -mqtt-client-id\n",
       true},
      {"MQTT_QOS not a number",
       {"--"},
       {"MQTT_QOS=abc"},
       "tcp://{fake}",
       {},
       2,
       "invalid int value: ",
       true},
      // The first connection fails.
      {"nothing listens",
       {"--"},
       {},
       "tcp://127.0.0.1:{closed}",
       {},
       1,
       twice + "network Error : "},
      {"unknown scheme",
       {"--"},
       {},
       "http://{fake}",
       {},
       1,
       twice + "network Error : unknown protocol"},
      {"unparsable URI",
       {"--"},
       {},
       "tcp://[::1:1883",
       {},
       1,
       twice + "no servers defined to connect to"},
      {"TLS to a plain server",
       {"--"},
       {},
       "ssl://{fake}",
       notTls,
       1,
       twice + "network Error : "},
      {"websocket to a plain server",
       {"--"},
       {},
       "ws://{fake}/mqtt",
       {},
       1,
       twice + "network Error : "},
      {"closed at CONNECT",
       {"--"},
       {},
       "tcp://{fake}",
       {test::ConnectReply::kClose},
       1,
       twice + "network Error : "},
      {"first packet not a CONNACK",
       {"--"},
       {},
       "tcp://{fake}",
       {test::ConnectReply::kNonConnack},
       1,
       twice + "network Error : non-CONNACK first packet received"},
      {"CONNACK 1", {"--"}, {}, "tcp://{fake}", connack(1), 1, twice},
      {"CONNACK 2",
       {"--"},
       {},
       "tcp://{fake}",
       connack(2),
       1,
       twice + "identifier rejected"},
      {"CONNACK 3",
       {"--"},
       {},
       "tcp://{fake}",
       connack(3),
       1,
       twice + "server Unavailable"},
      {"CONNACK 4",
       {"--"},
       {},
       "tcp://{fake}",
       connack(4),
       1,
       twice + "bad user name or password"},
      {"CONNACK 5",
       {"--"},
       {},
       "tcp://{fake}",
       connack(5),
       1,
       twice + "not Authorized"},
      // Connected.
      {"stop",
       TopicArgs(),
       {},
       "tcp://{fake}",
       {},
       0,
       "Stop ",
       false,
       false,
       Then::kStop},
      {"lost connection, then stop",
       TopicArgs(),
       {},
       "tcp://{fake}",
       {},
       0,
       "Stop ",
       false,
       false,
       Then::kLoseConnection},
      {"refused subscription",
       TopicArgs(),
       {},
       "tcp://{fake}",
       refuseCamera,
       2,
       "level=panic"},
  };
  const struct {
    Delivery delivery;
    const char* name;
  } deliveries[] = {
      {Delivery::kOption, "by option"},
      {Delivery::kEnvironment, "by environment"},
      {Delivery::kUriInEnv, "in MQTT_BROKER"},
      {Delivery::kUriOption, "in -mqtt-broker"},
      {Delivery::kOddUriInEnv, "with #/?@ in MQTT_BROKER"},
  };

  int runs = 0;
  for (const Row& row : rows) {
    for (const auto& d : deliveries) {
      const bool odd = d.delivery == Delivery::kOddUriInEnv;
      // A URI that does not parse fails every connection alike; it matters
      // where the URI is printed, before connecting.
      if (odd && !row.beforeConnect) continue;
      if (row.needsNoArguments && (d.delivery == Delivery::kOption ||
                                   d.delivery == Delivery::kUriOption)) {
        continue;
      }
      SCOPED_TRACE(std::string(row.name) + ", " + d.name);
      ++runs;
      const std::string pw = odd ? kHalf1 + "#/?@" + kHalf2 : kHalf1 + kHalf2;

      test::FakeBroker fake;
      fake.SetDefaultScript(row.script);
      ASSERT_FALSE(fake.Start());
      std::string broker = Replace(row.broker, "{fake}", fake.HostPort());
      broker =
          Replace(broker, "{closed}", std::to_string(test::FreeLoopbackPort()));
      std::string uriWithPassword = broker;
      uriWithPassword.insert(broker.find("://") + 3, "u:" + pw + "@");

      std::vector<std::string> args, env = row.env;
      switch (d.delivery) {
        case Delivery::kOption:
          args = {"-mqtt-username", "u", "-mqtt-password", pw};
          env.push_back("MQTT_BROKER=" + broker);
          break;
        case Delivery::kEnvironment:
          env.push_back("MQTT_USERNAME=u");
          env.push_back("MQTT_PASSWORD=" + pw);
          env.push_back("MQTT_BROKER=" + broker);
          break;
        case Delivery::kUriInEnv:
        case Delivery::kOddUriInEnv:
          env.push_back("MQTT_BROKER=" + uriWithPassword);
          break;
        case Delivery::kUriOption:
          args = {"-mqtt-broker", uriWithPassword};
          break;
      }
      for (const std::string& a : row.args) {
        args.push_back(Replace(a, "{pw}", pw));
      }
      test::ProcessOptions o;
      o.program = kDvRecord;
      o.args = args;
      o.env = test::ChildEnv(env);

      std::string out, err;
      if (row.then == Then::kNothing) {
        test::RunResult r = test::RunProgram(o, kRunWait);
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_TRUE(r.status.ExitedWith(row.status))
            << r.status.Describe() << "\n"
            << r.errText;
        out = r.out;
        err = r.errText;
      } else {
        test::Process p;
        ASSERT_FALSE(p.Start(o));
        ASSERT_TRUE(p.WaitForStderr("Register callback on topic s/switch\n",
                                    test::kDefaultWait * 3))
            << p.Stderr();
        // The password did reach the client, and so the broker.
        std::optional<test::ReceivedPacket> connect =
            fake.WaitForPacketType(0, test::kConnect);
        ASSERT_TRUE(connect.has_value());
        auto [fields, perr] = test::ParseConnect(connect->bytes);
        ASSERT_FALSE(perr) << perr.Text();
        EXPECT_EQ(fields.password.value_or(""), pw);
        if (row.then == Then::kLoseConnection) {
          ASSERT_TRUE(fake.WaitForPacketType(0, test::kSubscribe, 2));
          fake.Close(0);
          // Reconnected and subscribed again before the stop.
          ASSERT_TRUE(fake.WaitForPacketType(1, test::kSubscribe, 2,
                                             test::kDefaultWait * 3))
              << p.Stderr();
        }
        ASSERT_FALSE(p.Signal(SIGTERM));
        std::optional<test::ExitStatus> st = p.Wait(kRunWait);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(st->ExitedWith(row.status)) << st->Describe();
        out = p.Stdout();
        err = p.Stderr();
      }
      EXPECT_NE(err.find(row.shows), std::string::npos)
          << "not the path meant; stderr:\n"
          << err;
      for (const std::string& secret : {kHalf1, kHalf2}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
      }
      if (row.beforeConnect) {
        EXPECT_EQ(fake.ConnectionCount(), 0u);
      }
    }
  }
  RecordProperty("runs", runs);
}

}  // namespace
}  // namespace drivlet
