// The demo's feed and records tap run as child processes: the service's
// settings from the environment, credentials kept out of their output,
// nonsense values refused, and the tap's follow mode with its gap reports.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/version.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "mqtt/client.h"
#include "tests/testing/broker.h"
#include "tests/testing/process.h"

namespace drivlet {
namespace {

using std::chrono::seconds;

const std::string kDvRecord = DV_RECORD_PATH;
const std::string kDvDataset = DV_DATASET_PATH;
const std::string kFeed = FEED_PATH;
const std::string kTap = TAP_PATH;
constexpr seconds kRunWait{60};
constexpr char kUser[] = "rover";
constexpr char kSentinel[] = "s3ntinel-Pa55word";

test::ProcessOptions Options(const std::string& program,
                             std::vector<std::string> args,
                             std::vector<std::string> env) {
  test::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = test::ChildEnv(std::move(env));
  return o;
}

// A broker that lets in only kUser with kSentinel.
class ToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    test::BrokerOptions o;
    o.users = {{kUser, kSentinel}};
    o.allowAnonymous = false;
    broker = std::make_unique<test::Broker>(o);
    ASSERT_FALSE(broker->Start());
  }

  // The deployed service's environment file, as `set -a; . file` gives it.
  std::vector<std::string> ServiceEnv(const std::string& prefix) const {
    return {"MQTT_BROKER=" + broker->Uri(),
            std::string("MQTT_USERNAME=") + kUser,
            std::string("MQTT_PASSWORD=") + kSentinel,
            "MQTT_TOPIC_CAMERA=" + prefix + "/camera",
            "MQTT_TOPIC_STEERING=" + prefix + "/steering",
            "MQTT_TOPIC_SWITCH_RECORD=" + prefix + "/switch",
            "MQTT_TOPIC_RECORDS=" + prefix + "/records"};
  }

  std::unique_ptr<test::Broker> broker;
};

// dv-record, the feed and the tap with nothing but the service's
// environment: the tap sees what the feed made the service record.
TEST_F(ToolsTest, FeedAndTapFollowTheServiceEnvironment) {
  const std::vector<std::string> env = ServiceEnv("vehicle");
  test::Process recorder;
  ASSERT_FALSE(recorder.Start(Options(kDvRecord, {"--"}, env)));
  ASSERT_TRUE(broker->WaitForLog("vehicle/switch", test::kDefaultWait * 3))
      << recorder.Stderr();
  test::Process tap;
  ASSERT_FALSE(tap.Start(Options(kTap, {"-idle", "3"}, env)));
  ASSERT_TRUE(tap.WaitForStderr("tap: listening", test::kDefaultWait * 3))
      << tap.Stderr();

  const test::RunResult feed = test::RunProgram(
      Options(kFeed, {"-count", "5", "-rate", "50", "-frame-size", "1000"},
              env));
  ASSERT_FALSE(feed.err);
  EXPECT_TRUE(feed.status.ExitedWith(0)) << feed.errText;

  std::optional<test::ExitStatus> st = tap.Wait(kRunWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(0)) << st->Describe() << "\n" << tap.Stderr();
  EXPECT_NE(tap.Stdout().find("total: 2 record sets, 10 records\n"),
            std::string::npos)
      << tap.Stdout() << tap.Stderr();
  // The feed's frames follow on with steering taken for them: no gap.
  EXPECT_EQ(tap.Stdout().find("gap:"), std::string::npos) << tap.Stdout();
  for (const std::string& out :
       {tap.Stdout(), tap.Stderr(), feed.out, feed.errText}) {
    EXPECT_EQ(out.find(kSentinel), std::string::npos) << out;
  }
}

// A wrong password, in the URI or in the variable: status 1 and an error
// that names the broker without its user information; the listing never
// shows the password either.
TEST_F(ToolsTest, CredentialsAreNeverPrinted) {
  const std::string wrong = std::string(kSentinel) + "-wrong";
  const std::string uriWithPassword = "tcp://" + std::string(kUser) + ":" +
                                      wrong + "@127.0.0.1:" +
                                      std::to_string(broker->Port());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {"password in the URI", {"-mqtt-broker", uriWithPassword}, {}, 1},
      {"password in the variable",
       {},
       {"MQTT_BROKER=" + broker->Uri(), std::string("MQTT_USERNAME=") + kUser,
        "MQTT_PASSWORD=" + wrong},
       1},
      {"listing", {"-h"}, {"MQTT_PASSWORD=" + wrong}, 0},
  };
  for (const std::string& program : {kFeed, kTap}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + ": " + c.name);
      const test::RunResult r =
          test::RunProgram(Options(program, c.args, c.env));
      ASSERT_FALSE(r.err);
      EXPECT_TRUE(r.status.ExitedWith(c.status))
          << r.status.Describe() << "\n" << r.errText;
      EXPECT_EQ(r.errText.find(wrong), std::string::npos) << r.errText;
      EXPECT_EQ(r.out.find(wrong), std::string::npos) << r.out;
      EXPECT_EQ(r.errText.find(kUser + std::string(":")), std::string::npos)
          << r.errText;
      if (c.status == 1) {
        EXPECT_NE(r.errText.find("unable to connect to " + broker->Uri() +
                                 ": "),
                  std::string::npos)
            << r.errText;
      }
    }
  }
}

// Counts and times that make no sense end the tool at once with status 2
// and say which option is wrong; nothing is connected.
TEST(ToolOptionsTest, NonsenseValuesAreRefused) {
  const struct {
    const std::string& program;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {kFeed, {"-count", "0"}, "feed: -count must be between 1 and"},
      {kFeed, {"-count=-5"}, "feed: -count must be between 1 and"},
      {kFeed, {"-rate", "0"}, "feed: -rate must be between 1 and"},
      {kFeed, {"-sets", "-1"}, "feed: -sets must be between 1 and"},
      {kFeed, {"-seconds", "-1"}, "feed: -seconds must be between 0 and"},
      {kFeed, {"-frame-size", "3"}, "feed: -frame-size must be between 30"},
      {kFeed,
       {"-frame-size", "256Mi"},
       "feed: -frame-size must be between 30 and 255Mi, not 256Mi"},
      {kFeed, {"-frame-size", "1X"}, "for flag -frame-size: unknown size"},
      {kFeed, {"-rate", "ten"}, "invalid value \"ten\" for flag -rate"},
      {kFeed, {"-mqtt-topic-frame="}, "feed: the topic options must not"},
      {kFeed, {"stray"}, "feed: unexpected argument \"stray\""},
      {kTap, {"-idle", "0"}, "tap: -idle must be between 1 and"},
      {kTap, {"-timeout", "-3"}, "tap: -timeout must be between 1 and"},
      {kTap, {"-max-steering-age-ms", "-1"}, "tap: -max-steering-age-ms"},
      {kTap, {"-max-frame-interval-ms", "0"}, "tap: -max-frame-interval-ms"},
      {kTap, {"-mqtt-topic-records="}, "tap: -mqtt-topic-records is empty"},
      {kTap, {"-follow=maybe"}, "invalid boolean value \"maybe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.front());
    // A broker nobody listens on: a tool that went on would fail with 1.
    const test::RunResult r = test::RunProgram(
        Options(c.program, c.args, {"MQTT_BROKER=tcp://127.0.0.1:1"}));
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.status.ExitedWith(2))
        << r.status.Describe() << "\n" << r.errText;
    EXPECT_NE(r.errText.find(c.want), std::string::npos) << r.errText;
  }
}

// -version prints the program's name and the project's version on
// standard output and ends at once, whatever follows and with no broker.
TEST(ToolOptionsTest, VersionNamesTheProjectVersion) {
  const struct {
    const std::string& program;
    const char* name;
  } cases[] = {{kDvDataset, "dv-dataset"}, {kFeed, "feed"}, {kTap, "tap"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult r = test::RunProgram(Options(
        c.program, {"-version", "-bogus"}, {"MQTT_BROKER=tcp://127.0.0.1:1"}));
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.status.ExitedWith(0))
        << r.status.Describe() << "\n" << r.errText;
    EXPECT_EQ(r.out, std::string(c.name) + " " + base::kVersion + "\n");
    EXPECT_EQ(r.errText, "");
  }
}

// Publishes records as the service would, on its own connection.
class RecordSource {
 public:
  explicit RecordSource(const std::string& broker) {
    mqtt::ClientOptions o;
    o.broker = broker;
    o.clientId = "test-record-source";
    o.username = kUser;
    o.password = kSentinel;
    client = std::make_unique<mqtt::Client>(o);
  }
  ~RecordSource() { client->Disconnect(250); }

  bool Connect() { return Done(client->Connect()); }
  // A record of frame frame-<n> taken at second n, with steering taken for
  // the frame of second steeringAt.
  bool Send(const std::string& topic, int n, int steeringAt) {
    events::RecordMessage rec;
    rec.set_recordset("202612310900-1");
    auto* id = rec.mutable_frame()->mutable_id();
    id->set_id("frame-" + std::to_string(n));
    id->mutable_created_at()->set_seconds(1700000000 + n);
    rec.mutable_frame()->set_frame(std::string(100, 'x'));
    rec.mutable_steering()
        ->mutable_frame_ref()
        ->mutable_created_at()
        ->set_seconds(1700000000 + steeringAt);
    auto [bytes, err] = events::Encode(rec);
    if (err) return false;
    return Done(client->Publish(
        topic, 0, false,
        std::make_shared<const std::string>(std::move(bytes))));
  }

 private:
  static bool Done(const mqtt::Token& t) {
    return t.WaitFor(test::kDefaultWait * 3) && !t.Error();
  }
  std::unique_ptr<mqtt::Client> client;
};

// -follow runs past -idle and -timeout until SIGINT, reports each gap as
// it comes, writes a status line now and then (a key=value line when
// standard error is not a terminal) and ends with the summary, status 0.
TEST_F(ToolsTest, TapFollowsUntilInterruptedAndReportsGaps) {
  test::Process tap;
  ASSERT_FALSE(tap.Start(Options(
      kTap, {"-follow", "-idle", "1", "-timeout", "1", "-max-frame-interval-ms",
             "1500", "-max-steering-age-ms", "500"},
      ServiceEnv("f"))));
  ASSERT_TRUE(tap.WaitForStderr("tap: listening", test::kDefaultWait * 3))
      << tap.Stderr();

  RecordSource source(broker->Uri());
  ASSERT_TRUE(source.Connect());
  ASSERT_TRUE(source.Send("f/records", 1, 1));
  ASSERT_TRUE(source.Send("f/records", 2, 2));
  // Frames 3 and 4 lost; frame 5's time jumps 3 s; its steering was taken
  // for frame 2.
  ASSERT_TRUE(source.Send("f/records", 5, 2));
  // Each report is a line of its own, written as it is found: each is
  // waited for, not only the first.
  for (const char* gap :
       {"gap: record set 202612310900-1: frame id jumps from frame-2 to "
        "frame-5 (2 missing)\n",
        "gap: record set 202612310900-1: frame time jumps 3.000 s to "
        "frame-5\n",
        "gap: record set 202612310900-1: steering 3.000 s older than frame "
        "frame-5\n"}) {
    EXPECT_TRUE(tap.WaitForStdout(gap, test::kDefaultWait * 3))
        << tap.Stdout();
  }

  // The status comes every 10 s; the tap is still there, long past -idle
  // and -timeout.
  EXPECT_TRUE(tap.WaitForStderr(" gaps=3 record_sets=1 records=3 ",
                                test::kDefaultWait * 3))
      << tap.Stderr();
  EXPECT_NE(tap.Stderr().find("msg=\"tap status\" bytes="), std::string::npos)
      << tap.Stderr();
  ASSERT_TRUE(tap.Running());

  ASSERT_FALSE(tap.Signal(SIGINT));
  std::optional<test::ExitStatus> st = tap.Wait(kRunWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(0)) << st->Describe() << "\n" << tap.Stderr();
  EXPECT_NE(tap.Stdout().find("total: 1 record sets, 3 records, 3 gaps\n"),
            std::string::npos)
      << tap.Stdout();
  // One line per status, none blank.
  EXPECT_EQ(tap.Stderr().find("\n\n"), std::string::npos) << tap.Stderr();
}

// A tap whose records topic stays silent for a minute after the start
// says so once, naming the topic (a typo in it shows); one that has
// received a record says nothing of the kind. Both wait out the minute.
TEST_F(ToolsTest, TapNamesARecordsTopicSilentForAMinute) {
  constexpr seconds kPastTheMinute{63};
  // Both end by -timeout, past the minute: never by -idle.
  const std::string timeout = std::to_string(kPastTheMinute.count());
  const auto start = [this, &timeout](test::Process& tap,
                                      const std::string& topic) {
    ASSERT_FALSE(tap.Start(Options(kTap,
                                   {"-mqtt-topic-records", topic, "-idle",
                                    "86400", "-timeout", timeout},
                                   ServiceEnv("s"))));
    ASSERT_TRUE(tap.WaitForStderr("tap: listening", test::kDefaultWait * 3))
        << tap.Stderr();
  };
  test::Process heard, silent;
  start(heard, "s/records");
  start(silent, "s/records ");
  ASSERT_FALSE(HasFatalFailure());
  RecordSource source(broker->Uri());
  ASSERT_TRUE(source.Connect());
  ASSERT_TRUE(source.Send("s/records", 1, 1));

  const auto wait = kPastTheMinute + kRunWait;
  std::optional<test::ExitStatus> st = silent.Wait(wait);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(1)) << st->Describe() << "\n" << silent.Stderr();
  const std::string line =
      "tap: nothing received on topic \"s/records \" since the start, 60 s "
      "ago\n";
  const std::string err = silent.Stderr();
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
  EXPECT_NE(err.find("tap: no records received\n"), std::string::npos) << err;

  st = heard.Wait(wait);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitedWith(0)) << st->Describe() << "\n" << heard.Stderr();
  EXPECT_EQ(heard.Stderr().find("nothing received"), std::string::npos)
      << heard.Stderr();
  EXPECT_NE(heard.Stdout().find("total: 1 record sets, 1 records"),
            std::string::npos)
      << heard.Stdout();
}

}  // namespace
}  // namespace drivlet
