// The built dv-record run as a child process: arguments and environment,
// standard error, exit statuses and signals, against the scripted fake
// broker and a real mosquitto.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "mqtt/client.h"
#include "tests/testing/broker.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/process.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wire.h"

namespace drivlet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Starts the program with chosen arguments and environment and checks the exact standard error,
// the exit status and what reaches the broker. Tests that need to see single packets or a
// misbehaving server use the fake broker; tests of real message flow use mosquitto, with a Peer
// feeding input and another collecting records. Runs that end by themselves go through RunProgram.
// Runs that are stopped go through StartRunning, which must have returned before a signal is sent
// or input is published, because before that point the signal would kill the process and the input
// would be lost.
const std::string kDvRecord = DV_RECORD_PATH;
const std::string kTap = TAP_PATH;
// Upper bound for a single run of the child, so that one that hangs fails its test.
constexpr seconds kRunWait{60};
// The broker user's password (secret_test.cc checks that none is printed).
constexpr char kPassword[] = "s3ntinel-Pa55word";

// ---------------------------------------------------------------------------
// Helpers

test::ProcessOptions Options(std::vector<std::string> args,
                             std::vector<std::string> extraEnv = {}) {
  test::ProcessOptions o;
  o.program = kDvRecord;
  o.args = std::move(args);
  o.env = test::ChildEnv(std::move(extraEnv));
  return o;
}

// Replaces every "{broker}" in s.
std::string Expand(std::string s, const std::string& broker) {
  // The search starts from the beginning after each replacement, so the broker text must not
  // contain the placeholder itself or the loop would not end. The 8 is the length of "{broker}".
  for (size_t at; (at = s.find("{broker}")) != std::string::npos;) {
    s.replace(at, 8, broker);
  }
  return s;
}
// Works on a copy, so the case tables stay as written. They need the placeholder because the fake
// broker's address is known only once it has started.
std::vector<std::string> Expand(std::vector<std::string> v,
                                const std::string& broker) {
  for (std::string& s : v) s = Expand(s, broker);
  return v;
}

// The option listing as dv-record prints it, with suffixes[name] appended
// to the help text of the options that have a default.
std::string Listing(const std::map<std::string, std::string>& suffixes) {
  // Sorted by name, as the program prints them. The type is empty for the one boolean option,
  // which takes no separate value. The texts are compared byte for byte with the child's output,
  // odd spellings included, so a change of a help text in the program has to be made here too.
  const struct {
    const char* name;
    const char* type;
    const char* help;
  } entries[] = {
      {"mqtt-broker", " string",
       "Broker Uri, use MQTT_BROKER env if arg not set"},
      {"mqtt-client-id", " string",
       "Mqtt client id, use MQTT_CLIENT_ID env if args not set"},
      {"mqtt-password", " string",
       "Broker Password, MQTT_PASSWORD env if args not set"},
      {"mqtt-qos", " int",
       "Qos to pusblish message, use MQTT_QOS env if arg not set"},
      {"mqtt-retain", "",
       "Retain mqtt message, if not set, true if MQTT_RETAIN env variable is "
       "set"},
      {"mqtt-topic-frame", " string",
       "Mqtt topic that contains camera frame, use MQTT_TOPIC_CAMERA if args "
       "not set"},
      {"mqtt-topic-records", " string",
       "Mqtt topic to publish record messages, use MQTT_TOPIC_RECORDS if "
       "args not set"},
      {"mqtt-topic-steering", " string",
       "Mqtt topic that contains steering raw values, use "
       "MQTT_TOPIC_STEERING if args not set"},
      {"mqtt-topic-switch-record", " string",
       "Mqtt topic that contain switch record state, use "
       "MQTT_TOPIC_SWITCH_RECORD if args not set"},
      {"mqtt-username", " string",
       "Broker Username, use MQTT_USERNAME env if arg not set"},
  };
  std::string out;
  for (const auto& e : entries) {
    out += std::string("  -") + e.name + e.type + "\n    \t" + e.help;
    // A name missing from suffixes gets no addition. With "(default 1)" for mqtt-qos the help line
    // ends in "if arg not set (default 1)".
    if (auto it = suffixes.find(e.name); it != suffixes.end()) {
      out += " " + it->second;
    }
    out += "\n";
  }
  return out;
}

// Only these two have a default without any environment; the other options are empty, zero or
// false, and the listing says nothing for those.
const std::map<std::string, std::string> kBuiltInDefaults = {
    {"mqtt-broker", "(default \"tcp://127.0.0.1:1883\")"},
    {"mqtt-client-id", "(default \"drivlet-record\")"},
};

std::string Usage(const std::map<std::string, std::string>& suffixes) {
  return "Usage of " + kDvRecord + ":\n" + Listing(suffixes);
}

// One plain-log line: "YYYY/MM/DD hh:mm:ss " and the message.
std::string PlainLine(const std::string& messagePattern) {
  // messagePattern is a regular expression, not plain text. In it "." does not match a newline,
  // and the tests match against the whole output, so a second line that nobody expected makes the
  // match fail.
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + messagePattern + "\n";
}

// Regex-quotes text.
std::string Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // "$&" stands for the matched character, so each special one gets a backslash in front: "a.b"
  // becomes "a\.b".
  return std::regex_replace(text, special, R"(\$&)");
}

// A bus client of the test itself, for feeding and watching dv-record.
class Peer {
 public:
  // The id is a parameter because a test may hold two Peers at once, and a broker drops the older
  // of two connections with the same id. No user name is set, so a Peer connects anonymously even
  // where the broker has a user list.
  explicit Peer(const std::string& broker, const std::string& id) {
    mqtt::ClientOptions o;
    o.broker = broker;
    o.clientId = id;
    client = std::make_unique<mqtt::Client>(o);
  }
  // The subscription callback uses the mutex, the condition and the record list, and these are
  // destroyed before client, which is declared first. The session is therefore ended here, in the
  // destructor's body, while all of them still exist.
  ~Peer() { client->Disconnect(250); }

  base::Error Connect() { return Finish(client->Connect()); }
  // Sends at QoS 0 and not retained. A message for a topic nobody has subscribed to yet is dropped
  // without an error, so the receiver has to be ready first.
  base::Error Publish(const std::string& topic,
                      const google::protobuf::Message& msg) {
    auto [bytes, err] = events::Encode(msg);
    if (err) return err;
    return Finish(
        client->Publish(topic, 0, false,
                        std::make_shared<const std::string>(std::move(bytes))));
  }
  // Collects the records published on topic.
  base::Error WatchRecords(const std::string& topic) {
    // The callback keeps a pointer to this Peer, and the test thread reads the same data, hence
    // the lock. Decoding is done before the lock is taken. A payload that does not decode is only
    // counted, so a test can ask for zero of them afterwards.
    return Finish(client->Subscribe(
        topic, 0, [this](mqtt::Client&, const mqtt::Message& m) {
          auto [rec, err] = events::DecodeAs<events::RecordMessage>(m.payload);
          std::lock_guard<std::mutex> lock(muRecords);
          if (err) {
            ++undecodable;
          } else {
            records.push_back(std::move(*rec));
          }
          changed.notify_all();
        }));
  }
  // Waits until n records have arrived; returns them all.
  std::vector<events::RecordMessage> WaitForRecords(size_t n) {
    std::unique_lock<std::mutex> lock(muRecords);
    // The result of the wait is ignored: after a timeout the caller gets fewer than n records, and
    // it may also get more. Callers have to compare the size themselves. The list is returned as a
    // copy, made under the lock.
    changed.wait_for(lock, test::kDefaultWait * 3,
                     [&] { return records.size() >= n; });
    return records;
  }
  int Undecodable() {
    std::lock_guard<std::mutex> lock(muRecords);
    return undecodable;
  }

 private:
  // Makes one error out of a failed and an overdue operation, so that no test waits without a
  // limit.
  static base::Error Finish(const mqtt::Token& t) {
    if (!t.WaitFor(test::kDefaultWait * 3)) {
      return base::NewError("no completion in time");
    }
    return t.Error();
  }

  std::unique_ptr<mqtt::Client> client;
  std::mutex muRecords;
  std::condition_variable changed;
  std::vector<events::RecordMessage> records;  // guarded by muRecords
  int undecodable = 0;                         // guarded by muRecords
};

// The four demo topics as options.
std::vector<std::string> TopicArgs(const std::string& prefix) {
  // Option names and values alternate, so the camera topic is element 1 and the switch topic
  // element 5. The refused-subscription test empties a topic by these positions; a new order here
  // must be carried over there.
  return {"-mqtt-topic-frame",         prefix + "/camera",
          "-mqtt-topic-steering",      prefix + "/steering",
          "-mqtt-topic-switch-record", prefix + "/switch",
          "-mqtt-topic-records",       prefix + "/records"};
}

// Starts dv-record and waits until it has asked for its last subscription
// and so is past installing the signal watcher.
testing::AssertionResult StartRunning(test::Process& p,
                                      const test::ProcessOptions& o,
                                      const std::string& switchTopic) {
  if (base::Error err = p.Start(o)) {
    return testing::AssertionFailure() << err.Text();
  }
  // switchTopic has to be the one given in the options. The newline is part of the text, so a
  // longer topic with the same beginning does not match.
  if (!p.WaitForStderr("Register callback on topic " + switchTopic + "\n",
                       test::kDefaultWait * 3)) {
    return testing::AssertionFailure()
           << "dv-record did not subscribe; stderr:\n"
           << p.Stderr();
  }
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Settings that end the process before it connects.

class BeforeConnectTest : public testing::Test {
 protected:
  // The fake broker is there to show that nobody came: each case gets its address and its
  // connection count must not move.
  void SetUp() override { ASSERT_FALSE(fake.Start()); }
  test::FakeBroker fake;
};

TEST_F(BeforeConnectTest, StatusAndStandardError) {
  // What the listing shows when every variable is set. The password is left out although the
  // environment has one, and mqtt-retain is listed as true although MQTT_RETAIN is "false",
  // because the presence of that variable counts and not its value.
  const std::string allEnvListing = Listing({
      {"mqtt-broker", "(default \"{broker}\")"},
      {"mqtt-client-id", "(default \"env-id\")"},
      {"mqtt-qos", "(default 1)"},
      {"mqtt-retain", "(default true)"},
      {"mqtt-topic-frame", "(default \"cam\")"},
      {"mqtt-topic-records", "(default \"rec\")"},
      {"mqtt-topic-steering", "(default \"steer\")"},
      {"mqtt-topic-switch-record", "(default \"sw\")"},
      {"mqtt-username", "(default \"user\")"},
  });
  const std::vector<std::string> allEnv = {
      "MQTT_BROKER={broker}",
      "MQTT_USERNAME=user",
      std::string("MQTT_PASSWORD=") + kPassword,
      "MQTT_CLIENT_ID=env-id",
      "MQTT_QOS=1",
      "MQTT_RETAIN=false",
      "MQTT_TOPIC_CAMERA=cam",
      "MQTT_TOPIC_STEERING=steer",
      "MQTT_TOPIC_SWITCH_RECORD=sw",
      "MQTT_TOPIC_RECORDS=rec",
  };
  const std::string usage = Usage(kBuiltInDefaults);
  // A bad MQTT_QOS is reported twice, once by the conversion and once by the setting, each on its
  // own log line.
  const std::string qosLines =
      "(" + PlainLine("unable to convert string to int: .*invalid syntax") +
      PlainLine("invalid int value: .*invalid syntax") + ")";

  // Without arguments the bare listing comes with status 1; help adds the "Usage of" line and ends
  // with 0; a bad option ends with 2 and puts its message before the usage. MQTT_QOS is read
  // before the options, so a bad value ends the run even with -h. The out-of-range numbers lie one
  // past either end of a signed 64-bit integer.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string wantStderr;  // exact, unless wantRegex
    bool wantRegex = false;
  } cases[] = {
      {"no arguments", {}, {}, 1, Listing(kBuiltInDefaults)},
      {"no arguments, every variable set", {}, allEnv, 1, allEnvListing},
      {"-h", {"-h"}, {}, 0, usage},
      {"-help", {"-help"}, {}, 0, usage},
      {"--h", {"--h"}, {}, 0, usage},
      {"--help ignores what follows", {"--help", "-foo"}, {}, 0, usage},
      {"-help=x", {"-help=false"}, {}, 0, usage},
      {"help after options", {"-mqtt-qos=1", "-h"}, {}, 0, usage},
      {"help shows the environment but no password",
       {"-h"},
       allEnv,
       0,
       "Usage of " + kDvRecord + ":\n" + allEnvListing},
      {"undefined option",
       {"-foo"},
       {},
       2,
       "flag provided but not defined: -foo\n" + usage},
      {"names are case-sensitive",
       {"-MQTT-QOS=1"},
       {},
       2,
       "flag provided but not defined: -MQTT-QOS\n" + usage},
      {"option after earlier good ones",
       {"-mqtt-topic-frame=a", "-mqtt-broker", "{broker}", "-nope"},
       {},
       2,
       "flag provided but not defined: -nope\n" + usage},
      {"missing argument",
       {"-mqtt-broker"},
       {},
       2,
       "flag needs an argument: -mqtt-broker\n" + usage},
      {"three dashes", {"---x"}, {}, 2, "bad flag syntax: ---x\n" + usage},
      {"empty name", {"-=x"}, {}, 2, "bad flag syntax: -=x\n" + usage},
      {"bad bool",
       {"-mqtt-retain=maybe"},
       {},
       2,
       "invalid boolean value \"maybe\" for -mqtt-retain: parse error\n" +
           usage},
      {"bad int",
       {"-mqtt-qos=abc"},
       {},
       2,
       "invalid value \"abc\" for flag -mqtt-qos: parse error\n" + usage},
      {"int out of range",
       {"-mqtt-qos=9223372036854775808"},
       {},
       2,
       "invalid value \"9223372036854775808\" for flag -mqtt-qos: value out "
       "of range\n" +
           usage},
      {"MQTT_QOS not a number, even with -h",
       {"-h"},
       {"MQTT_QOS=abc"},
       2,
       PlainLine("unable to convert string to int: .*\"abc\".*invalid syntax") +
           PlainLine("invalid int value: .*\"abc\".*invalid syntax"),
       true},
      {"MQTT_QOS with a space",
       {"-mqtt-qos=1"},
       {"MQTT_QOS= 1"},
       2,
       qosLines,
       true},
      {"MQTT_QOS with a base prefix",
       {"--"},
       {"MQTT_QOS=0x1"},
       2,
       qosLines,
       true},
      {"MQTT_QOS with an underscore", {}, {"MQTT_QOS=1_0"}, 2, qosLines, true},
      {"MQTT_QOS out of range",
       {"-h"},
       {"MQTT_QOS=-9223372036854775809"},
       2,
       PlainLine("unable to convert string to int: .*value out of range") +
           PlainLine("invalid int value: .*value out of range"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake broker, so the count is taken anew before each run and only the
    // difference says something about this one.
    size_t connectionsBefore = fake.ConnectionCount();
    test::RunResult r = test::RunProgram(
        Options(Expand(c.args, fake.Uri()), Expand(c.env, fake.Uri())),
        kRunWait);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.status.ExitedWith(c.status)) << r.status.Describe();
    std::string want = Expand(c.wantStderr, fake.Uri());
    // Only log lines with a time in them need a pattern; the rest is compared exactly, down to the
    // last newline.
    if (c.wantRegex) {
      EXPECT_TRUE(std::regex_match(r.errText, std::regex(want)))
          << "stderr:\n"
          << r.errText << "want (regex):\n"
          << want;
    } else {
      EXPECT_EQ(r.errText, want);
    }
    // Help and listings go to standard error, so standard output stays empty in all cases.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fake.ConnectionCount(), connectionsBefore)
        << "connected although it should have ended before";
  }
}

// execve with an argument vector that holds not even a program name.
TEST_F(BeforeConnectTest, EmptyArgumentVectorListsAndEndsWithOne) {
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error becomes the write end of the pipe. The read end is closed in the
  // child, which has no use for it.
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  // The vector holds just the closing null, so argv[0] itself is null and argc is zero.
  char* argv[] = {nullptr};
  // envp holds pointers into these strings, so envText must stay alive and unchanged until
  // posix_spawn has returned.
  std::vector<std::string> envText = test::ChildEnv({"MQTT_BROKER=" + fake.Uri()});
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kDvRecord.c_str(), &actions, nullptr, argv,
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before the read loop. While it is open the pipe
  // has a writer, and read would wait for ever and never report the end.
  close(errPipe[1]);
  // posix_spawn returns the error number itself, so zero is success and errno is not consulted.
  ASSERT_EQ(rc, 0);

  // The listing is a few kilobytes at most and the child ends right after
  // writing it, so reading to the end of the pipe is bounded by the child.
  std::string err;
  char buf[4096];
  // Ends on zero, the end of the pipe, and also on -1. Reading before waitpid keeps the child from
  // blocking on a full pipe while the parent waits for it to end.
  for (ssize_t n; (n = read(errPipe[0], buf, sizeof buf)) > 0;) {
    err.append(buf, static_cast<size_t>(n));
  }
  close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // Same listing and status as without arguments. Only the broker differs, since its address came
  // through the environment, and even so no connection is made.
  std::map<std::string, std::string> defaults = kBuiltInDefaults;
  defaults["mqtt-broker"] = "(default \"" + fake.Uri() + "\")";
  EXPECT_EQ(err, Listing(defaults));
  EXPECT_EQ(fake.ConnectionCount(), 0u);
}

// ---------------------------------------------------------------------------
// Settings as they reach the broker: the fake broker refuses every CONNECT
// and keeps it, so each run ends with the connection failure.

TEST(SettingsTest, ReachTheConnect) {
  // The expected values are those found in the CONNECT packet. A boolean option takes a value only
  // after "=", so the "false" behind -mqtt-retain is a plain argument and ends the options; the
  // client id after it is ignored. -mqtt-qos accepts forms such as 0x10 and 1_0 that MQTT_QOS
  // refuses in the test above. Where a broker setting must lose, it points at port 1, so using it
  // by mistake would give another error.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string clientId;
    std::optional<std::string> user;
  } cases[] = {
      {"lone -- runs on the environment",
       {"--"},
       {"MQTT_BROKER={broker}"},
       "drivlet-record",
       std::nullopt},
      {"a non-option argument ends the options",
       {"stray", "-foo", "-mqtt-client-id=ignored"},
       {"MQTT_BROKER={broker}"},
       "drivlet-record",
       std::nullopt},
      {"-mqtt-retain false ends the options",
       {"-mqtt-broker", "{broker}", "-mqtt-retain", "false",
        "-mqtt-client-id=ignored"},
       {},
       "drivlet-record",
       std::nullopt},
      {"integer forms",
       {"-mqtt-qos=0x10", "-mqtt-broker={broker}"},
       {},
       "drivlet-record",
       std::nullopt},
      {"underscore and negative qos",
       {"-mqtt-qos=1_0", "-mqtt-qos=-1", "--mqtt-broker={broker}"},
       {"MQTT_QOS=5"},
       "drivlet-record",
       std::nullopt},
      {"last value wins",
       {"-mqtt-broker=tcp://127.0.0.1:1", "-mqtt-broker={broker}",
        "-mqtt-client-id=a", "-mqtt-client-id", "b"},
       {},
       "b",
       std::nullopt},
      {"environment client id",
       {"--"},
       {"MQTT_BROKER={broker}", "MQTT_CLIENT_ID=from-env"},
       "from-env",
       std::nullopt},
      {"empty MQTT_CLIENT_ID gives the built-in one",
       {"--"},
       {"MQTT_BROKER={broker}", "MQTT_CLIENT_ID="},
       "drivlet-record",
       std::nullopt},
      {"option wins over the environment",
       {"-mqtt-client-id=opt", "-mqtt-broker={broker}"},
       {"MQTT_BROKER=tcp://127.0.0.1:1", "MQTT_CLIENT_ID=env"},
       "opt",
       std::nullopt},
      {"user name that looks like an option",
       {"-mqtt-broker={broker}", "-mqtt-username", "-x", "-mqtt-password",
        "pw"},
       {},
       "drivlet-record",
       "-x"},
      {"user name from the environment",
       {"--"},
       {"MQTT_BROKER={broker}", "MQTT_USERNAME=envuser", "MQTT_PASSWORD=pw"},
       "drivlet-record",
       "envuser"},
      {"retain and qos from the environment change nothing",
       {"--"},
       {"MQTT_BROKER={broker}", "MQTT_RETAIN=", "MQTT_QOS=2"},
       "drivlet-record",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake broker for each case, so connection 0 is certain to belong to this run.
    test::FakeBroker fake;
    test::ConnectionScript refuse;
    // Return code 5 is "not authorized" in MQTT 3.1.1. The refusal ends the run by itself, after
    // the CONNECT with the settings has been received.
    refuse.connackCode = 5;
    fake.SetDefaultScript(refuse);
    ASSERT_FALSE(fake.Start());
    test::RunResult r = test::RunProgram(
        Options(Expand(c.args, fake.Uri()), Expand(c.env, fake.Uri())),
        kRunWait);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.Describe();
    // The whole output must be this one line, so none of the odd settings may cause a warning of
    // its own.
    EXPECT_TRUE(std::regex_match(
        r.errText,
        std::regex(PlainLine("unable to connect to mqtt bus: unable to "
                             "connect to mqtt bus: not Authorized"))))
        << r.errText;

    std::optional<test::ReceivedPacket> p =
        fake.WaitForPacketType(0, test::kConnect);
    ASSERT_TRUE(p.has_value());
    auto [connect, err] = test::ParseConnect(p->bytes);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(connect.clientId, c.clientId);
    // An absent user name and an empty one are different things in a CONNECT packet; nullopt
    // stands for the absent one.
    EXPECT_EQ(connect.userName, c.user);
  }
}

// ---------------------------------------------------------------------------
// A first connection that fails: one plain-log line, status 1.

TEST(ConnectFailureTest, OneLineAndStatusOne) {
  const std::string twice =
      "unable to connect to mqtt bus: unable to connect to mqtt bus: ";
  // The script matters only for the cases that use "{broker}"; the first three never reach the
  // fake broker. Codes 4 and 3 are the standard CONNACK refusals, and the reason is left open with
  // ".+" where the system supplies the text.
  const struct {
    const char* name;
    std::string broker;  // "{broker}" is the fake broker
    test::ConnectionScript script;
    std::string reason;  // a regex
  } cases[] = {
      {"nothing listens", "tcp://127.0.0.1:{closed}", {}, "network Error : .+"},
      {"unknown scheme",
       "http://127.0.0.1:{closed}",
       {},
       "network Error : unknown protocol"},
      {"unparsable URI",
       "tcp://[::1:1883",
       {},
       "no servers defined to connect to"},
      {"bad credentials",
       "{broker}",
       {test::ConnectReply::kConnack, 4},
       "bad user name or password"},
      {"server unavailable",
       "{broker}",
       {test::ConnectReply::kConnack, 3},
       "server Unavailable"},
      {"connection closed at CONNECT",
       "{broker}",
       {test::ConnectReply::kClose},
       "network Error : .+"},
      {"first packet not a CONNACK",
       "{broker}",
       {test::ConnectReply::kNonConnack},
       "network Error : non-CONNACK first packet received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBroker fake;
    fake.SetDefaultScript(c.script);
    ASSERT_FALSE(fake.Start());
    std::string broker = Expand(c.broker, fake.Uri());
    // The unused port is chosen while the fake broker is already listening, so it cannot be the
    // fake broker's own. The 8 is the length of "{closed}".
    if (auto at = broker.find("{closed}"); at != std::string::npos) {
      broker.replace(at, 8, std::to_string(test::FreeLoopbackPort()));
    }
    test::RunResult r =
        test::RunProgram(Options({"-mqtt-broker", broker}), kRunWait);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.Describe();
    EXPECT_TRUE(std::regex_match(
        r.errText, std::regex(PlainLine(Literal(twice) + c.reason))))
        << r.errText;
    EXPECT_EQ(r.out, "");
  }
}

// A signal that comes before the watcher is installed, while the first
// connection waits for its CONNACK, kills the process: no message.
TEST(ConnectFailureTest, SignalWhileConnectingKills) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::FakeBroker fake;
    // The broker takes the CONNECT and never answers, which holds the child in its first
    // connection for as long as the test needs.
    fake.SetDefaultScript({test::ConnectReply::kSilent});
    ASSERT_FALSE(fake.Start());
    test::Process p;
    ASSERT_FALSE(p.Start(Options({"-mqtt-broker", fake.Uri()})));
    // Only the arrival of the CONNECT proves that the child is in that wait. A signal sent earlier
    // would test the program's start and not the connecting.
    ASSERT_TRUE(fake.WaitForPacketType(0, test::kConnect).has_value());
    ASSERT_FALSE(p.Signal(sig));
    std::optional<test::ExitStatus> st = p.Wait(kRunWait);
    ASSERT_TRUE(st.has_value());
    // Ended by the signal's default action and not by an exit of its own, which is why KilledBy is
    // asked for here and not a status.
    EXPECT_TRUE(st->KilledBy(sig)) << st->Describe();
    EXPECT_EQ(p.Stderr(), "");
  }
}

// ---------------------------------------------------------------------------
// Against a real broker.

class RunningTest : public testing::Test {
 protected:
  void SetUp() override {
    test::BrokerOptions o;
    // The one account is used by the test that gives a user name. The other clients in these tests
    // connect without one.
    o.users = {{"recorder", kPassword}};
    broker = std::make_unique<test::Broker>(o);
    ASSERT_FALSE(broker->Start());
  }

  std::unique_ptr<test::Broker> broker;
};

// A frame with recognisable bytes.
events::FrameMessage Frame(int n, size_t size) {
  events::FrameMessage f;
  f.mutable_id()->set_name("camera");
  f.mutable_id()->set_id("frame-" + std::to_string(n));
  f.mutable_id()->mutable_created_at()->set_seconds(1700000000 + n);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(n)) & 0xFF);
  }
  f.set_frame(bytes);
  return f;
}

TEST_F(RunningTest, RecordsEachFrameOfEachRecordSetThenStopsOnSigterm) {
  test::Process p;
  std::vector<std::string> args = TopicArgs("t");
  // Both settings are given only to show, in the broker's log further down, that they do not
  // change how records are published.
  args.push_back("-mqtt-qos=1");
  args.push_back("-mqtt-retain");
  test::ProcessOptions o =
      Options(args, {"MQTT_BROKER=" + broker->Uri(), "MQTT_USERNAME=recorder",
                     std::string("MQTT_PASSWORD=") + kPassword});
  ASSERT_TRUE(StartRunning(p, o, "t/switch"));

  Peer watcher(broker->Uri(), "test-watcher");
  ASSERT_FALSE(watcher.Connect());
  // The watcher subscribes before the first input goes out, as a record published earlier would
  // not reach it.
  ASSERT_FALSE(watcher.WatchRecords("t/records"));
  Peer feed(broker->Uri(), "test-feed");
  ASSERT_FALSE(feed.Connect());

  events::SwitchRecordMessage on, off;
  on.set_enabled(true);
  off.set_enabled(false);
  // Frames before the first steering value are dropped, frames while off
  // are ignored; one connection keeps the order, so the one frame of the
  // third record set, recorded last, shows that nothing came in between.
  ASSERT_FALSE(feed.Publish("t/switch", on));
  // Recording is on but no steering value is known yet, so this frame is skipped with the warning
  // that the last check looks for. It has to come before the first steering message.
  ASSERT_FALSE(feed.Publish("t/camera", Frame(0, 100)));
  std::vector<events::FrameMessage> sent;
  std::vector<float> steering;
  std::vector<std::string> setNo;
  for (int set = 1; set <= 3; ++set) {
    // The switch for the first set was already turned on above, before the early frame.
    if (set > 1) {
      ASSERT_FALSE(feed.Publish("t/switch", on));
    }
    // Three, three and one frame, seven records in all.
    for (int i = 0; i < (set < 3 ? 3 : 1); ++i) {
      events::SteeringMessage st;
      // Steps of a quarter are exact in a float: the first set gets 0.5, 0.75 and 1.0, the second
      // 1.5, 1.75 and 2.0, the third 2.5. This allows plain equality below.
      st.set_steering(0.25f * static_cast<float>(i) - 0.5f + float(set));
      st.set_confidence(0.5f);
      ASSERT_FALSE(feed.Publish("t/steering", st));
      // The id says where a frame belongs: 10 to 12, 20 to 22, and 30. A frame-99 or frame-0 among
      // the records would be one that should have been dropped.
      sent.push_back(Frame(set * 10 + i, 200000));
      steering.push_back(st.steering());
      setNo.push_back(std::to_string(set));
      ASSERT_FALSE(feed.Publish("t/camera", sent.back()));
    }
    ASSERT_FALSE(feed.Publish("t/switch", off));
    ASSERT_FALSE(feed.Publish("t/camera", Frame(99, 100)));
  }

  std::vector<events::RecordMessage> got = watcher.WaitForRecords(sent.size());
  // Fewer records means a timeout and more means that a dropped frame was recorded. It is fatal
  // because the loop uses got's index on the other lists.
  ASSERT_EQ(got.size(), sent.size()) << p.Stderr();
  EXPECT_EQ(watcher.Undecodable(), 0);
  // Twelve digits, a dash and the number of the set. The digits are the same for all sets of one
  // run and the number counts up from 1.
  const std::regex setId(R"(\d{12}-(\d+))");
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].frame().id().id(), sent[i].id().id());
    EXPECT_EQ(got[i].frame().frame(), sent[i].frame());
    EXPECT_EQ(got[i].frame().id().created_at().seconds(),
              sent[i].id().created_at().seconds());
    EXPECT_EQ(got[i].steering().steering(), steering[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i].recordset(), m, setId))
        << got[i].recordset();
    EXPECT_EQ(m[1].str(), setNo[i]);
    EXPECT_EQ(got[i].recordset().substr(0, 12),
              got[0].recordset().substr(0, 12));
  }
  // Records go out at QoS 0, not retained, whatever the settings say.
  ASSERT_TRUE(
      broker->WaitForLog("Received PUBLISH from drivlet-record (d0, q0, r0"))
      << broker->LogText();
  {
    const std::string log = broker->LogText();
    const std::string from = "Received PUBLISH from drivlet-record (";
    // Looks at every such line and not just the first. The ten characters compared are the
    // duplicate, QoS and retain marks, "d0, q0, r0".
    for (size_t at = log.find(from); at != std::string::npos;
         at = log.find(from, at + 1)) {
      EXPECT_EQ(log.compare(at + from.size(), 10, "d0, q0, r0"), 0)
          << log.substr(at, 80);
    }
  }

  ASSERT_FALSE(p.Signal(SIGTERM));
  std::optional<test::ExitStatus> st = p.Wait(kRunWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(0)) << st->Describe() << "\n" << p.Stderr();
  // The warning for the frame that came before any steering value.
  EXPECT_NE(p.Stderr().find("no current steeringMsg, skip frameMsg frame-0"),
            std::string::npos)
      << p.Stderr();
}

// SIGINT or SIGTERM while running, against the fake broker so that every
// packet the client sends is seen.
TEST(StopTest, SignalEndsWithStatusZero) {
  const struct {
    const char* name;
    std::vector<int> signals;  // sent back to back
  } cases[] = {
      {"SIGINT", {SIGINT}},
      {"SIGTERM", {SIGTERM}},
      // Later signals come while Stop runs and are absorbed.
      {"SIGTERM twice", {SIGTERM, SIGTERM}},
      {"SIGINT then SIGTERM", {SIGINT, SIGTERM, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBroker fake;
    ASSERT_FALSE(fake.Start());
    test::Process p;
    ASSERT_TRUE(StartRunning(
        p, Options(TopicArgs("s"), {"MQTT_BROKER=" + fake.Uri()}), "s/switch"));
    // The line on standard error tells that the third subscription was asked for, not that it has
    // arrived. Waiting for the packet itself guarantees the four packets that the count below
    // starts from.
    ASSERT_TRUE(fake.WaitForPacketType(0, test::kSubscribe, 2).has_value());
    ASSERT_FALSE(p.Signal(c.signals[0]));
    for (size_t i = 1; i < c.signals.size(); ++i) {
      // The child may have ended already; then there is nothing to signal.
      (void)p.Signal(c.signals[i]);
    }
    std::optional<test::ExitStatus> st = p.Wait(kRunWait);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->ExitedWith(0)) << st->Describe() << "\n" << p.Stderr();
    const std::string err = p.Stderr();
    // Either thread may end the process; each writes its stop line first.
    EXPECT_TRUE(err.find("msg=\"Stop service\"") != std::string::npos ||
                err.find(" Stop record service\n") != std::string::npos)
        << err;
    EXPECT_EQ(err.find("unable to start service"), std::string::npos) << err;
    EXPECT_EQ(err.find("level=panic"), std::string::npos) << err;
    EXPECT_EQ(p.Stdout(), "");

    // After the three subscriptions: at most the release of the camera and
    // steering topics (the main thread's disconnect may come first), then at
    // most the DISCONNECT, and nothing else.
    ASSERT_TRUE(fake.WaitForClose(0));
    std::vector<test::ReceivedPacket> packets = fake.Packets(0);
    ASSERT_GE(packets.size(), 4u);
    // Walks over what is allowed: with an UNSUBSCRIBE and a DISCONNECT i goes from 4 to 5 to 6 and
    // equals the size. A packet of another kind, in another order or sent twice leaves i behind. i
    // never passes the size, so the failure text names a packet that exists.
    size_t i = 4;  // CONNECT and three SUBSCRIBEs
    if (i < packets.size() && packets[i].Type() == test::kUnsubscribe) {
      auto [unsub, perr] = test::ParseUnsubscribe(packets[i].bytes);
      ASSERT_FALSE(perr) << perr.Text();
      EXPECT_EQ(unsub.topics,
                (std::vector<std::string>{"s/camera", "s/steering"}));
      ++i;
    }
    if (i < packets.size() && packets[i].Type() == test::kDisconnect) ++i;
    EXPECT_EQ(i, packets.size())
        << "unexpected " << test::PacketTypeName(packets[i].Type());
  }
}

// An input topic that cannot be subscribed: the panic line, then the
// cleanups (Stop, whose release of the camera and steering topics needs the
// client still connected, then the disconnect), and status 2.
TEST_F(RunningTest, RefusedSubscriptionPanicsAfterCleanups) {
  // The topics are subscribed in the order camera, steering, switch. With an empty camera topic
  // the first request fails and steering is never asked for; with an empty switch topic the other
  // two are already held and have to be given back.
  const struct {
    const char* name;
    size_t emptyArg;            // index in TopicArgs of the emptied topic
    const char* notRegistered;  // a later topic that must not be asked for
    bool releases;  // the camera and steering topics can be released
  } cases[] = {
      {"empty camera topic", 1, "p1/steering", false},
      {"empty switch topic", 5, nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one broker and its log. A prefix and a client id of their own keep the
    // searches below from finding lines of the case before.
    const std::string prefix = "p" + std::to_string(++n);
    const std::string id = "panic-" + std::to_string(n);
    std::vector<std::string> args = TopicArgs(prefix);
    args[c.emptyArg] = "";
    test::RunResult r = test::RunProgram(
        Options(args, {"MQTT_BROKER=" + broker->Uri(), "MQTT_CLIENT_ID=" + id}),
        kRunWait);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.status.ExitedWith(2)) << r.status.Describe() << "\n"
                                        << r.errText;
    EXPECT_NE(r.errText.find("level=panic msg=\"unable to register callback "
                             "to :unable to register callback on topic : "
                             "invalid Topic; empty string\""),
              std::string::npos)
        << r.errText;
    if (c.notRegistered) {
      EXPECT_EQ(r.errText.find(std::string("Register callback on topic ") +
                               c.notRegistered),
                std::string::npos)
          << r.errText;
    }
    // The cleanup's Stop ran: it is the only writer of this line here.
    EXPECT_NE(r.errText.find(" Stop record service\n"), std::string::npos)
        << r.errText;
    // The broker may write its last lines after the child has ended, so the log is read once this
    // one is there.
    ASSERT_TRUE(broker->WaitForLog("Client " + id + " disconnected"))
        << broker->LogText();
    const std::string log = broker->LogText();
    size_t unsubscribed = log.find("Received UNSUBSCRIBE from " + id);
    size_t disconnected = log.find("Received DISCONNECT from " + id);
    EXPECT_NE(disconnected, std::string::npos) << log;
    if (c.releases) {
      // Stop before the disconnect: the release reached the broker first.
      EXPECT_NE(unsubscribed, std::string::npos) << log;
      EXPECT_LT(unsubscribed, disconnected) << log;
      EXPECT_EQ(r.errText.find("unable to unsubscribe"), std::string::npos)
          << r.errText;
    }
  }
}

// Many short runs, each stopped by SIGTERM as soon as it is running: no
// crash, no hang, always status 0. Bounded in time as well as in number so
// that a slow (sanitizer) build still finishes.
TEST_F(RunningTest, RepeatedStartAndSigterm) {
  constexpr int kRuns = 200;
  constexpr seconds kBudget{120};
  const auto started = std::chrono::steady_clock::now();
  int runs = 0;
  for (; runs < kRuns; ++runs) {
    // The first ten runs are made however long they take; after that the budget decides. The limit
    // is looked at between runs, so a run in progress is finished.
    if (runs >= 10 && std::chrono::steady_clock::now() - started > kBudget) {
      break;
    }
    SCOPED_TRACE(runs);
    test::Process p;
    // The signal may follow only when the watcher is installed, which is what StartRunning waits
    // for; sent earlier, it would kill the child and look like a crash. Each run has its own
    // client id, so a session the broker has not yet closed cannot interfere.
    ASSERT_TRUE(StartRunning(
        p,
        Options(TopicArgs("r"), {"MQTT_BROKER=" + broker->Uri(),
                                 "MQTT_CLIENT_ID=rep-" + std::to_string(runs)}),
        "r/switch"));
    ASSERT_FALSE(p.Signal(SIGTERM));
    std::optional<test::ExitStatus> st = p.Wait(kRunWait);
    ASSERT_TRUE(st.has_value()) << "no end after SIGTERM";
    ASSERT_TRUE(st->ExitedWith(0)) << st->Describe() << "\n" << p.Stderr();
  }
  // Puts the number of runs into the test report, since the budget may have ended the loop before
  // 200.
  RecordProperty("runs", runs);
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The records tap of the demo shows and saves what comes from the bus:
// record-set ids are printed escaped unless they have the recorder's form,
// and never become part of a file name.
TEST_F(RunningTest, TapKeepsRecordSetIdsOutOfPathsAndTerminal) {
  test::TempDir dir("tap");
  test::ProcessOptions o;
  o.program = kTap;
  // The tap ends after 3 s without a record; the records below go out
  // back to back.
  o.args = {"-mqtt-broker", broker->Uri(), "-mqtt-topic-records",
            "tap/records"};
  // -save-set 2 picks the second record set by its position, so the tap never needs the id as an
  // argument.
  for (const char* a : {"-idle", "3", "-timeout", "60", "-save-set", "2"}) {
    o.args.push_back(a);
  }
  o.args.push_back("-save-dir");
  o.args.push_back(dir.File("frames"));
  o.env = test::ChildEnv();
  test::Process tap;
  ASSERT_FALSE(tap.Start(o));
  // The tap must be listening before the feed starts, or it would miss records and the counts
  // below would be wrong.
  ASSERT_TRUE(tap.WaitForStderr("tap: listening", test::kDefaultWait * 3))
      << tap.Stderr();

  Peer feed(broker->Uri(), "test-tap-feed");
  ASSERT_FALSE(feed.Connect());
  // Holds a path upwards, a terminal escape sequence and a newline, so one id tries the file
  // names, the terminal and the line structure of the output.
  const std::string evil = "../../x\x1b[2J\n";
  // Gives one record in the first set and two in the second, which are the counts expected from
  // the tap.
  for (const std::string& id : {std::string("202401021304-1"), evil, evil}) {
    events::RecordMessage rec;
    *rec.mutable_frame() = Frame(1, 64);
    rec.mutable_steering()->set_steering(0.5f);
    rec.set_recordset(id);
    ASSERT_FALSE(feed.Publish("tap/records", rec));
  }
  // No signal is sent: the tap ends by itself once no record has come for its idle time.
  std::optional<test::ExitStatus> st = tap.Wait(kRunWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(0)) << st->Describe() << "\n" << tap.Stderr();
  const std::string out = tap.Stdout();
  EXPECT_NE(out.find("record set 202401021304-1: 1 records"), std::string::npos)
      << out;
  // Uses the project's own quoting for the expected text, so the two forms cannot drift apart.
  EXPECT_NE(out.find("record set " + base::Quote(evil) + ": 2 records"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // The second set, by position, saved under the tap's own names only.
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"frames"}));
  // The two files belong to the second set; the first set's record is not saved. The tap numbers
  // the files itself, starting at 1.
  EXPECT_EQ(ListDir(dir.File("frames")),
            (std::vector<std::string>{"frame-000001.jpg", "frame-000002.jpg"}));
  // Each record carried the same frame, so it can simply be built again to check that the saved
  // bytes are unchanged.
  EXPECT_EQ(test::ReadFile(dir.File("frames") + "/frame-000002.jpg"),
            Frame(1, 64).frame());
}

}  // namespace
}  // namespace drivlet
