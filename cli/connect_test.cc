#include "cli/connect.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "tests/testing/broker.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/process.h"

namespace drivlet::cli {
namespace {

TEST(NewClientOptionsTest, NormalisesUriAndTakesItsUserInfo) {
  const struct {
    const char* uri;
    const char* username;
    const char* password;
    const char* wantBroker;
    const char* wantUsername;
    const char* wantPassword;
  } cases[] = {
      {":1883", "u", "p", "tcp://127.0.0.1:1883", "u", "p"},
      {"host:1883", "u", "p", "tcp://host:1883", "u", "p"},
      {"ssl://host:8883", "", "p", "ssl://host:8883", "", "p"},
      {"tcp://uri-user@host:1", "u", "p", "tcp://uri-user@host:1", "uri-user",
       "p"},
      {"tcp://uri-user:uri-pw@host:1", "u", "p", "tcp://uri-user:uri-pw@host:1",
       "uri-user", "uri-pw"},
      {"tcp://:uri-pw@host:1", "u", "p", "tcp://:uri-pw@host:1", "", "uri-pw"},
      // Left for the client to refuse: "no servers defined to connect to".
      {"tcp://[::1:1883", "u", "p", "tcp://[::1:1883", "u", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const mqtt::ClientOptions o =
        NewClientOptions(c.uri, c.username, c.password, "id-1");
    EXPECT_EQ(o.broker, c.wantBroker);
    EXPECT_EQ(o.username, c.wantUsername);
    EXPECT_EQ(o.password, c.wantPassword);
    EXPECT_EQ(o.clientId, "id-1");
    EXPECT_TRUE(o.cleanSession);
    EXPECT_TRUE(o.autoReconnect);
    EXPECT_EQ(o.keepAlive, std::chrono::seconds(30));
    EXPECT_EQ(o.connectTimeout, std::chrono::seconds(30));
    EXPECT_TRUE(o.defaultPublishHandler);
  }
}

TEST(DisplayUriTest, ShowsNoUserInformation) {
  const struct {
    const char* uri;
    const char* want;
  } cases[] = {
      {":1883", "tcp://127.0.0.1:1883"},
      {"tcp://u:s3cret@host:1883", "tcp://host:1883"},
      {"ws://u:pa/ss@host:80/mqtt", "ws://host:80/mqtt"},
      {"wss://:p@[::1]:443/m?x=1", "wss://[::1]:443/m?x=1"},
      {"unix:///run/mosquitto.sock", "unix:///run/mosquitto.sock"},
      {"tcp://u:s3cret@[::1:1883", "tcp://[::1:1883"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(DisplayUri(c.uri), c.want);
  }
}

TEST(DefaultPublishHandlerTest, WritesTopicAndRawPayload) {
  mqtt::Client client(NewClientOptions(":1", "", "", "unused"));
  const std::string payload("raw\0\xff %s %v\n\"q\"", 15);
  ::testing::internal::CaptureStdout();
  DefaultPublishHandler(client, mqtt::Message{"cam/0 x", payload});
  DefaultPublishHandler(client, mqtt::Message{"", ""});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "TOPIC: cam/0 x\nMSG: " + payload + "\nTOPIC: \nMSG: \n");
}

// A broker that knows the user "rover" with the password "s3cret".
test::BrokerOptions WithRover(bool allowAnonymous) {
  test::BrokerOptions options;
  options.users = {{"rover", "s3cret"}};
  options.allowAnonymous = allowAnonymous;
  return options;
}

// A real broker that also lets anonymous clients in.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<test::Broker>(WithRover(true));
    ASSERT_FALSE(broker->Start());
  }

  std::string Port() const { return std::to_string(broker->Port()); }

  // Connects, expects success and waits until the broker has logged the
  // client's CONNECT; returns that log line's tail after the client id.
  std::string ExpectConnects(const std::string& uri,
                             const std::string& username,
                             const std::string& password,
                             const std::string& clientId) {
    auto [client, err] = Connect(uri, username, password, clientId);
    EXPECT_FALSE(err) << err.Text();
    if (err) return "";
    EXPECT_TRUE(client != nullptr && client->IsConnected());
    const std::string mark = " as " + clientId + " (";
    EXPECT_TRUE(broker->WaitForLog(mark)) << broker->LogText();
    const std::string log = broker->LogText();
    const size_t at = log.find(mark);
    client->Disconnect(50);
    if (at == std::string::npos) return "";
    return log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
  }

  std::unique_ptr<test::Broker> broker;
};

TEST_F(ConnectTest, ConnectsWithTheStackSettings) {
  // mosquitto's connection line: protocol 3.1.1 (p2), clean session (c1),
  // keep-alive 30 s and the user name, if one was sent.
  const struct {
    std::string uri;
    const char* username;
    const char* password;
    const char* clientId;
    const char* want;
  } cases[] = {
      {":" + Port(), "", "", "dv-colon", "p2, c1, k30)."},
      {"127.0.0.1:" + Port(), "", "", "dv-bare", "p2, c1, k30)."},
      {"TCP://127.0.0.1:" + Port(), "", "", "dv-upper", "p2, c1, k30)."},
      {"mqtt://127.0.0.1:" + Port(), "", "", "dv-mqtt", "p2, c1, k30)."},
      {broker->Uri(), "rover", "s3cret", "dv-user", "p2, c1, k30, u'rover')."},
      // No user name: neither it nor the password is sent, else the broker
      // would refuse a password without a user name.
      {broker->Uri(), "", "s3cret", "dv-pw-only", "p2, c1, k30)."},
      {"tcp://rover:s3cret@127.0.0.1:" + Port(), "other", "wrong",
       "dv-uri-user", "p2, c1, k30, u'rover')."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " " + c.clientId);
    EXPECT_EQ(ExpectConnects(c.uri, c.username, c.password, c.clientId),
              c.want);
  }
  EXPECT_EQ(broker->LogText().find("s3cret"), std::string::npos);
}

TEST_F(ConnectTest, ReportsWhyItCannotConnect) {
  const int closedPort = test::FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  const struct {
    std::string uri;
    const char* username;
    const char* password;
    std::string want;  // whole text, or its start when prefix is set
    bool prefix;
  } cases[] = {
      {"http://127.0.0.1:" + Port(), "", "",
       "unable to connect to mqtt bus: network Error : unknown protocol",
       false},
      {"tcp://[127.0.0.1:" + Port(), "", "",
       "unable to connect to mqtt bus: no servers defined to connect to",
       false},
      {"tcp://127.0.0.1:" + std::to_string(closedPort), "", "s3cret",
       "unable to connect to mqtt bus: network Error : ", true},
      {"http://rover:s3cret@127.0.0.1:" + Port(), "", "",
       "unable to connect to mqtt bus: network Error : unknown protocol",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto [client, err] = Connect(c.uri, c.username, c.password, "dv-fail");
    EXPECT_EQ(client, nullptr);
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
      EXPECT_GT(err.Text().size(), c.want.size()) << "a cause follows";
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
  }
}

TEST_F(ConnectTest, RefusedCredentialsAfterTheFallback) {
  test::Broker closed(WithRover(false));
  ASSERT_FALSE(closed.Start());
  auto [client, err] = Connect(closed.Uri(), "rover", "wrong", "dv-refused");
  EXPECT_EQ(client, nullptr);
  ASSERT_TRUE(err);
  // mosquitto refuses a wrong password with "not authorised" (5), to
  // MQTT 3.1.1 and to the 3.1 retry alike.
  EXPECT_EQ(err.Text(), "unable to connect to mqtt bus: not Authorized");
  EXPECT_EQ(err.Text().find("wrong"), std::string::npos);
}

// Messages that match no registered filter go to the default handler. A
// real broker sends only what was subscribed, and a message read before an
// unsubscribe still goes to its filter's handler, so the scripted broker
// sends one on a topic the client never subscribed.
TEST(ConnectFakeBrokerTest, UnmatchedMessageReachesStdout) {
  // Declared before the client, whose network thread uses it until the
  // disconnect.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;  // guarded by mu
  } sync;
  test::FakeBroker fake;
  ASSERT_FALSE(fake.Start());
  auto [client, err] = Connect(fake.Uri(), "", "", "dv-default");
  ASSERT_FALSE(err) << err.Text();

  // A message on a filter of its own, sent after the unmatched one, shows
  // that the unmatched one has been handled: delivery keeps arrival order.
  mqtt::Token sub = client->Subscribe(
      "dv/sync", 0, [&sync](mqtt::Client&, const mqtt::Message&) {
        std::lock_guard<std::mutex> lock(sync.mu);
        sync.arrived = true;
        sync.cv.notify_all();
      });
  ASSERT_TRUE(sub.WaitFor(test::kDefaultWait));
  ASSERT_FALSE(sub.Error()) << sub.Error().Text();

  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(fake.Publish(0, "dv/in/2", "late \"raw\" %s"));
  ASSERT_FALSE(fake.Publish(0, "dv/sync", ""));
  {
    std::unique_lock<std::mutex> lock(sync.mu);
    EXPECT_TRUE(sync.cv.wait_for(lock, test::kDefaultWait,
                                 [&] { return sync.arrived; }));
  }
  client->Disconnect(50);  // waits for the network thread
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "TOPIC: dv/in/2\nMSG: late \"raw\" %s\n");
}

}  // namespace
}  // namespace drivlet::cli
