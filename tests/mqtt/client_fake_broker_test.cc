// The bus client against the scripted fake broker: the bytes it sends, the
// texts of every failure, keep-alive and back-off timing, bad input and the
// state table.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "tests/mqtt/inbox.h"
#include "tests/mqtt/token_text.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/wire.h"

namespace drivlet::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DRIVLET_UNDER_SANITIZER 1
#endif
#endif
#if defined(DRIVLET_UNDER_SANITIZER) || defined(__SANITIZE_ADDRESS__) || \
    defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kReconnectingText =
    "not Connected; re-establishing a lost connection";

mqtt::ClientOptions Options(const std::string& uri) {
  mqtt::ClientOptions o;
  o.broker = uri;
  o.clientId = "h2-client";
  o.connectTimeout = 5s;
  o.firstReconnectWait = 50ms;
  o.maxReconnectInterval = 200ms;
  o.handOverTimeout = 5s;
  return o;
}

// Waits for the packet of connection conn at index and parses it as a
// CONNECT.
ConnectFields ConnectOf(FakeBroker& fb, size_t conn) {
  auto p = fb.WaitForPacket(conn, 0);
  EXPECT_TRUE(p) << "no CONNECT on connection " << conn;
  if (!p) return {};
  auto [fields, err] = ParseConnect(p->bytes);
  EXPECT_FALSE(err) << err.Text();
  return fields;
}

class FakeBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fb.Start()); }

  // A client connected to the fake broker's connection 0.
  std::unique_ptr<mqtt::Client> Connected(mqtt::ClientOptions o) {
    auto c = std::make_unique<mqtt::Client>(std::move(o));
    EXPECT_EQ(Text(c->Connect()), "");
    return c;
  }

  // A client with a one-packet writer queue and a short hand-over time-out,
  // connected to a broker that has stopped reading: large publishes soon
  // leave its writer stuck.
  std::unique_ptr<mqtt::Client> ConnectedWithReadingPaused() {
    auto o = Options(fb.Uri());
    o.writerQueueLength = 1;
    o.handOverTimeout = 300ms;
    auto client = Connected(o);
    fb.PauseReading(0);
    return client;
  }

  FakeBroker fb;
};

TEST_F(FakeBrokerTest, ConnectCarriesSettingsAndCredentials) {
  const struct {
    const char* name;
    const char* userInfo;  // put into the URI
    const char* user;
    const char* password;
    uint8_t flags;
    std::optional<std::string> wantUser;
    std::optional<std::string> wantPassword;
  } cases[] = {
      {"user and password", "", "u", "p", 0xc2, "u", "p"},
      {"password without user", "", "", "secret", 0x02, {}, {}},
      {"user without password", "", "u", "", 0x82, "u", {}},
      {"neither", "", "", "", 0x02, {}, {}},
      {"URI user and password", "uu:up@", "u", "p", 0xc2, "uu", "up"},
      {"URI user only keeps the password", "uu@", "u", "p", 0xc2, "uu", "p"},
      {"URI user, no password", "uu@", "", "", 0x82, "uu", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    ASSERT_FALSE(broker.Start());
    auto o = Options("tcp://" + std::string(c.userInfo) + broker.HostPort());
    o.username = c.user;
    o.password = c.password;
    o.keepAlive = std::chrono::seconds(30);
    mqtt::Client client(o);
    ASSERT_EQ(Text(client.Connect()), "");
    ConnectFields f = ConnectOf(broker, 0);
    EXPECT_EQ(f.protocolName, "MQTT");
    EXPECT_EQ(f.level, 4);
    EXPECT_EQ(f.flags, c.flags);
    EXPECT_EQ(f.keepAlive, 30);
    EXPECT_EQ(f.clientId, "h2-client");
    EXPECT_EQ(f.userName, c.wantUser);
    EXPECT_EQ(f.password, c.wantPassword);
    EXPECT_FALSE(f.willTopic);
  }
}

TEST_F(FakeBrokerTest, RefusalsTryMqtt31OnceAndReportItsAnswer) {
  const struct {
    uint8_t code;
    const char* want;
  } cases[] = {
      {1, "unacceptable protocol version"},
      {2, "identifier rejected"},
      {3, "server Unavailable"},
      {4, "bad user name or password"},
      {5, "not Authorized"},
      {6, "connection refused with return code 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeBroker broker;
    ASSERT_FALSE(broker.Start());
    ConnectionScript s;
    s.connackCode = c.code;
    broker.SetDefaultScript(s);
    mqtt::Client client(Options(broker.Uri()));
    EXPECT_EQ(Text(client.Connect()), c.want);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(broker.ConnectionCount(), 2u);
    EXPECT_EQ(ConnectOf(broker, 0).level, 4);
    ConnectFields second = ConnectOf(broker, 1);
    EXPECT_EQ(second.protocolName, "MQIsdp");
    EXPECT_EQ(second.level, 3);
  }
}

TEST_F(FakeBrokerTest, Mqtt31IsKeptForReconnections) {
  ConnectionScript refuse;
  refuse.connackCode = 1;
  fb.SetScript(0, refuse);
  auto client = Connected(Options(fb.Uri()));
  EXPECT_EQ(ConnectOf(fb, 1).level, 3);
  fb.Close(1);
  ConnectFields again = ConnectOf(fb, 2);
  EXPECT_EQ(again.protocolName, "MQIsdp");
  EXPECT_EQ(again.level, 3);
}

TEST_F(FakeBrokerTest, HandshakeFailuresAreNetworkErrors) {
  auto script = [](ConnectReply reply, Bytes raw = {}) {
    ConnectionScript s;
    s.connectReply = reply;
    s.rawReply = std::move(raw);
    return s;
  };
  const struct {
    const char* name;
    ConnectionScript script;
    const char* want;
  } cases[] = {
      {"silent", script(ConnectReply::kSilent),
       "network Error : no CONNACK within the connect time-out"},
      {"closed", script(ConnectReply::kClose),
       "network Error : connection closed by broker"},
      {"not a CONNACK", script(ConnectReply::kNonConnack),
       "network Error : non-CONNACK first packet received"},
      {"oversize CONNACK", script(ConnectReply::kOversize),
       "network Error : malformed CONNACK: remaining length 268435455, want "
       "2"},
      {"bad CONNACK flags", script(ConnectReply::kRaw, {0x20, 0x02, 0x04, 0}),
       "network Error : malformed CONNACK: acknowledge flags 4"},
      {"half a CONNACK", script(ConnectReply::kRaw, {0x20, 0x02, 0x00}),
       "network Error : connection closed by broker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    ASSERT_FALSE(broker.Start());
    broker.SetDefaultScript(c.script);
    auto o = Options(broker.Uri());
    o.connectTimeout = 300ms;
    mqtt::Client client(o);
    EXPECT_EQ(Text(client.Connect()), c.want);
    // A failed handshake counts as a refusal: MQTT 3.1 was tried too.
    EXPECT_EQ(broker.ConnectionCount(), 2u);
    EXPECT_EQ(ConnectOf(broker, 1).level, 3);
  }
}

TEST(ClientDialTest, UnopenableBrokersFailAtOnce) {
  int closedPort = FreeLoopbackPort();
  ASSERT_NE(closedPort, 0);
  const struct {
    std::string uri;
    std::string wantPrefix;
  } cases[] = {
      {"http://127.0.0.1:1883", "network Error : unknown protocol"},
      {"tcp://[::1:1883", "no servers defined to connect to"},
      {"tcp://127.0.0.1:" + std::to_string(closedPort),
       "network Error : connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    mqtt::Client client(Options(c.uri));
    std::string got = Text(client.Connect());
    EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << got;
    EXPECT_FALSE(client.IsConnected());
  }
}

TEST_F(FakeBrokerTest, SubscribeUnsubscribeAndDisconnectOnTheWire) {
  Inbox inbox;
  auto client = Connected(Options(fb.Uri()));
  EXPECT_EQ(Text(client->Subscribe("a/+", 1, inbox.Handler("a"))), "");
  EXPECT_EQ(Text(client->Unsubscribe({"a/+", "b"})), "");
  client->Disconnect(50);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(fb.WaitForClose(0));

  auto packets = fb.Packets(0);
  ASSERT_EQ(packets.size(), 4u);
  auto [sub, subErr] = ParseSubscribe(packets[1].bytes);
  ASSERT_FALSE(subErr) << subErr.Text();
  EXPECT_EQ(sub.filters,
            (std::vector<std::pair<std::string, uint8_t>>{{"a/+", 1}}));
  auto [unsub, unsubErr] = ParseUnsubscribe(packets[2].bytes);
  ASSERT_FALSE(unsubErr) << unsubErr.Text();
  EXPECT_EQ(unsub.topics, (std::vector<std::string>{"a/+", "b"}));
  EXPECT_NE(unsub.packetId, sub.packetId);
  EXPECT_EQ(Hex(packets[3].bytes), "e0 00");

  // Disconnected for good: a second disconnect sends nothing.
  client->Disconnect(50);
  EXPECT_EQ(fb.ConnectionCount(), 1u);
  EXPECT_EQ(Text(client->Publish("t", 0, false, Payload("x"))),
            "not Connected");
}

// SIGINT and SIGTERM must reach the process's signal watcher, so the
// client's threads block them.
TEST_F(FakeBrokerTest, ClientThreadsBlockInterruptAndTerminate) {
  auto client = Connected(Options(fb.Uri()));
  // Threads the network thread starts (the resolver's) inherit its name.
  std::set<std::string> seen;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream commFile(task.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != "mqtt-network") continue;
    seen.insert(comm);
    std::ifstream status(task.path() / "status");
    std::string line;
    unsigned long long blocked = 0;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) {
        blocked = std::stoull(line.substr(7), nullptr, 16);
      }
    }
    SCOPED_TRACE(comm);
    EXPECT_TRUE(blocked & (1ull << (SIGINT - 1)));
    EXPECT_TRUE(blocked & (1ull << (SIGTERM - 1)));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"mqtt-network"}));
  // The caller's own mask is left as it was.
  sigset_t mine;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mine), 0);
  EXPECT_FALSE(sigismember(&mine, SIGINT));
}

// A disconnected client can be connected again.
TEST_F(FakeBrokerTest, ConnectsAgainAfterDisconnect) {
  Inbox inbox;
  auto client = Connected(Options(fb.Uri()));
  client->Disconnect(50);
  ASSERT_EQ(Text(client->Connect()), "");
  EXPECT_EQ(ConnectOf(fb, 1).level, 4);
  EXPECT_EQ(Text(client->Subscribe("t", 0, inbox.Handler("t"))), "");
  ASSERT_FALSE(fb.Publish(1, "t", "again"));
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST_F(FakeBrokerTest, OverlongConnectFieldsFailBeforeDialling) {
  const std::string longText(65536, 'x');
  const struct {
    const char* name;
    std::string clientId, user, password, userInfo;
    const char* want;
  } cases[] = {
      {"client id", longText, "", "", "",
       "client identifier longer than "
       "65535 bytes"},
      {"user name", "c", longText, "p", "",
       "user name longer than 65535 "
       "bytes"},
      {"password", "c", "u", longText, "", "password longer than 65535 bytes"},
      {"password from the URI", "c", "u", "p", "u:" + longText + "@",
       "password longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options("tcp://" + c.userInfo + fb.HostPort());
    o.clientId = c.clientId;
    o.username = c.user;
    o.password = c.password;
    mqtt::Client client(o);
    EXPECT_EQ(Text(client.Connect()), c.want);
    EXPECT_FALSE(client.IsConnected());
  }
  // The longest strings that fit still connect.
  auto o = Options(fb.Uri());
  o.clientId = std::string(65535, 'c');
  o.username = "u";
  o.password = std::string(65535, 'p');
  mqtt::Client client(o);
  ASSERT_EQ(Text(client.Connect()), "");
  EXPECT_EQ(ConnectOf(fb, 0).password, o.password);
  EXPECT_EQ(fb.ConnectionCount(), 1u);
}

TEST_F(FakeBrokerTest, RefusedSubscriptionFailsAndDropsItsHandler) {
  ConnectionScript s;
  s.subackCodes["denied"] = 0x80;
  fb.SetDefaultScript(s);
  Inbox inbox;
  auto o = Options(fb.Uri());
  o.defaultPublishHandler = inbox.Handler("default");
  auto client = Connected(o);
  EXPECT_EQ(Text(client->Subscribe("denied", 0, inbox.Handler("denied"))),
            "subscription refused by broker");
  EXPECT_EQ(Text(client->Subscribe("granted", 0, inbox.Handler("granted"))),
            "");
  ASSERT_FALSE(fb.Publish(0, "denied", "1"));
  ASSERT_FALSE(fb.Publish(0, "granted", "2"));
  auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].handler, "default");
  EXPECT_EQ(got[1].handler, "granted");
}

TEST_F(FakeBrokerTest, RefusedResubscriptionDropsItsHandler) {
  ConnectionScript refuse;
  refuse.subackCodes["t"] = 0x80;
  fb.SetScript(1, refuse);
  Inbox inbox;
  auto o = Options(fb.Uri());
  o.defaultPublishHandler = inbox.Handler("default");
  auto client = Connected(o);
  ASSERT_EQ(Text(client->Subscribe("t", 0, inbox.Handler("t"))), "");
  ASSERT_EQ(Text(client->Subscribe("u", 0, inbox.Handler("u"))), "");
  fb.Close(0);
  // The broker refuses "t" again after the reconnection; its SUBACK comes
  // before these messages on the same connection.
  ASSERT_TRUE(fb.WaitForPacketType(1, kSubscribe, 1));
  ASSERT_TRUE(fb.WaitForPacketType(1, kSubscribe, 0));
  ASSERT_FALSE(fb.Publish(1, "t", "1"));
  ASSERT_FALSE(fb.Publish(1, "u", "2"));
  auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].handler, "default");
  EXPECT_EQ(got[1].handler, "u");
  // Nor is it subscribed after the next reconnection.
  fb.Close(1);
  auto sub = fb.WaitForPacketType(2, kSubscribe, 0);
  ASSERT_TRUE(sub);
  auto [parsed, err] = ParseSubscribe(sub->bytes);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(parsed.filters,
            (std::vector<std::pair<std::string, uint8_t>>{{"u", 0}}));
}

TEST_F(FakeBrokerTest, RoutesByFilterInRegistrationOrderOnOneThread) {
  Inbox inbox;
  auto o = Options(fb.Uri());
  o.defaultPublishHandler = inbox.Handler("default");
  auto client = Connected(o);
  for (const char* filter : {"a/#", "a/b", "$share/g/s/t", "$queue/q"}) {
    ASSERT_EQ(Text(client->Subscribe(filter, 0, inbox.Handler(filter))), "");
  }
  for (const char* topic : {"a/b", "s/t", "q", "z", "a"}) {
    ASSERT_FALSE(fb.Publish(0, topic, std::string("m-") + topic));
  }
  ASSERT_EQ(inbox.WaitFor(6).size(), 6u);
  // Removed as soon as the writer has the request, acknowledged or not.
  auto unsub = client->Unsubscribe({"a/#"});
  ASSERT_FALSE(fb.Publish(0, "a/b", "after"));
  ASSERT_FALSE(fb.Publish(0, "a/c", "after"));
  EXPECT_EQ(Text(unsub), "");

  const std::vector<std::pair<std::string, std::string>> want = {
      {"a/#", "a/b"},    {"a/b", "a/b"},     {"$share/g/s/t", "s/t"},
      {"$queue/q", "q"}, {"default", "z"},   {"a/#", "a"},
      {"a/b", "a/b"},    {"default", "a/c"},
  };
  auto got = inbox.WaitFor(want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].handler, want[i].first);
    EXPECT_EQ(got[i].topic, want[i].second);
    EXPECT_EQ(got[i].thread, got[0].thread);
  }
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
}

// Handlers run on the network thread, so an UNSUBSCRIBE made while one
// runs is taken by the writer only after it: the messages already read
// keep their handler, and only later ones go to the default handler.
TEST_F(FakeBrokerTest, MessagesReadBeforeUnsubscribeKeepTheirHandler) {
  ConnectionScript quiet;
  quiet.answerSubscribe = false;
  fb.SetScript(0, quiet);
  Inbox inbox;
  auto o = Options(fb.Uri());
  o.defaultPublishHandler = inbox.Handler("default");
  auto client = Connected(o);
  // The first message holds the network thread until the gate opens. The
  // gate goes before the client does, so a failed assertion cannot leave
  // the handler waiting.
  std::promise<void> gate;
  std::promise<void> entered;
  auto sub = client->Subscribe(
      "a", 0,
      [opened = gate.get_future().share(), &entered,
       record = inbox.Handler("a")](mqtt::Client& c, const mqtt::Message& m) {
        if (m.payload == "1") {
          entered.set_value();
          opened.wait();
        }
        record(c, m);
      });
  ASSERT_TRUE(fb.WaitForPacketType(0, kSubscribe));
  // In one write, so that one read takes them all and 2 and 3 wait framed
  // behind the blocked handler.
  Bytes burst;
  for (const char* payload : {"1", "2", "3"}) {
    Bytes p = EncodePublish("a", payload);
    burst.insert(burst.end(), p.begin(), p.end());
  }
  Bytes suback = EncodeSuback(1, {0});
  burst.insert(burst.end(), suback.begin(), suback.end());
  ASSERT_FALSE(fb.Send(0, burst));
  ASSERT_EQ(entered.get_future().wait_for(kDefaultWait),
            std::future_status::ready);
  auto unsub = client->Unsubscribe({"a"});
  gate.set_value();
  EXPECT_EQ(Text(sub), "");
  EXPECT_EQ(Text(unsub), "");
  ASSERT_FALSE(fb.Publish(0, "a", "4"));

  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"a", "2"}, {"a", "3"}, {"default", "4"}};
  auto got = inbox.WaitFor(want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].handler, want[i].first);
    EXPECT_EQ(got[i].payload, want[i].second);
  }
}

TEST_F(FakeBrokerTest, AwaitedRequestsFailWhenTheConnectionGoes) {
  const struct {
    const char* name;
    bool subscribe;
    bool disconnect;  // else the broker closes the connection
    const char* want;
  } cases[] = {
      {"subscribe, broker closes", true, false,
       "connection lost before Subscribe completed"},
      {"unsubscribe, broker closes", false, false,
       "connection lost before Unsubscribe completed"},
      {"subscribe, client disconnects", true, true,
       "connection lost before Subscribe completed"},
      {"unsubscribe, client disconnects", false, true,
       "connection lost before Unsubscribe completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    ASSERT_FALSE(broker.Start());
    ConnectionScript mute;
    mute.answerSubscribe = false;
    mute.answerUnsubscribe = false;
    broker.SetScript(0, mute);
    Inbox inbox;
    auto client = Connected(Options(broker.Uri()));
    auto token = c.subscribe ? client->Subscribe("t", 0, inbox.Handler("t"))
                             : client->Unsubscribe({"t"});
    ASSERT_TRUE(broker.WaitForPacket(0, 1));
    EXPECT_FALSE(token.Done());
    if (c.disconnect) {
      client->Disconnect(50);
    } else {
      broker.Close(0);
    }
    EXPECT_EQ(Text(token), c.want);
  }
}

TEST_F(FakeBrokerTest, HandOverGivesUpWhenTheWriterIsStuck) {
  auto client = ConnectedWithReadingPaused();
  // Fill the socket buffers and the writer's queue.
  auto big = Payload(std::string(1 << 20, 'x'));
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    text = client->Publish("big", 0, false, big).Error().Text();
  }
  EXPECT_EQ(text, "publish was broken by timeout");
  Inbox inbox;
  EXPECT_EQ(Text(client->Subscribe("s", 0, inbox.Handler("s"))),
            "subscribe was broken by timeout");
  EXPECT_EQ(Text(client->Unsubscribe({"s"})),
            "unsubscribe was broken by timeout");
  // Once the broker reads again, everything handed over goes out.
  fb.ResumeReading(0);
  EXPECT_EQ(Text(client->Subscribe("later", 0, inbox.Handler("later"))), "");
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(FakeBrokerTest, PublishesCutOffByDisconnectComplete) {
  auto client = ConnectedWithReadingPaused();
  // Until the writer is stuck: one publish half-written, one queued.
  auto big = Payload(std::string(1 << 20, 'x'));
  std::vector<mqtt::Token> tokens;
  for (int i = 0; i < 200; ++i) {
    tokens.push_back(client->Publish("big", 0, false, big));
    // A publish may also be done because it was written whole into the
    // socket buffers; only the hand-over time-out means the writer is stuck.
    if (tokens.back().Done() && tokens.back().Error()) break;
  }
  ASSERT_EQ(Text(tokens.back()), "publish was broken by timeout");
  tokens.pop_back();
  ASSERT_GE(tokens.size(), 2u);
  client->Disconnect(50);
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    std::string text = Text(tokens[i]);
    EXPECT_TRUE(text == "" || text ==
                                  "connection lost before Publish "
                                  "completed")
        << text;
  }
  EXPECT_EQ(Text(tokens[tokens.size() - 1]),
            "connection lost before Publish completed");
  EXPECT_EQ(Text(tokens[tokens.size() - 2]),
            "connection lost before Publish completed");
}

// A publisher that finds the writer idle writes its packet to the socket
// itself and leaves what a full socket buffer does not take to the
// network thread. Whichever way each packet goes, with two threads
// publishing into a broker that has stopped reading, every packet arrives
// whole, each thread's in its order, and a subscription one thread makes
// between its publishes keeps its place among them.
TEST_F(FakeBrokerTest, ConcurrentPublishesArriveWholeAndInOrder) {
  auto client = Connected(Options(fb.Uri()));
  fb.PauseReading(0);
  // Sizes that cut writes inside headers, inside payloads and between them.
  const std::vector<size_t> sizes = {1 << 20, 10, 300 * 1024, 0, 65539, 1};
  constexpr int kThreads = 2;
  constexpr int kEach = 24;
  auto topicOf = [](int t, int i) {
    return "p/" + std::to_string(t) + "/" + std::to_string(i);
  };
  auto payloadOf = [&](int t, int i) {
    std::string s(sizes[i % sizes.size()], '\0');
    for (size_t k = 0; k < s.size(); ++k) {
      s[k] = static_cast<char>(k * 31 + i * 7 + t);
    }
    return s;
  };
  Inbox inbox;
  std::vector<std::vector<mqtt::Token>> tokens(kThreads);
  std::optional<mqtt::Token> subscribed;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0 && i == kEach / 2) {
          subscribed = client->Subscribe("between", 0, inbox.Handler("b"));
        }
        tokens[t].push_back(
            client->Publish(topicOf(t, i), 0, false, Payload(payloadOf(t, i))));
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  fb.ResumeReading(0);
  for (auto& p : publishers) p.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(Text(tokens[t][i]), "") << topicOf(t, i);
    }
  }
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(Text(*subscribed), "");

  const size_t total = 1 + kThreads * kEach + 1;  // CONNECT, ..., SUBSCRIBE
  ASSERT_TRUE(fb.WaitForPacket(0, total - 1));
  auto packets = fb.Packets(0);
  ASSERT_EQ(packets.size(), total);
  std::vector<int> next(kThreads, 0);
  for (size_t n = 1; n < packets.size(); ++n) {
    SCOPED_TRACE(n);
    if (packets[n].Type() == 8) {
      EXPECT_EQ(next[0], kEach / 2) << "SUBSCRIBE out of its place";
      continue;
    }
    auto [pub, err] = ParsePublish(packets[n].bytes);
    ASSERT_FALSE(err) << err.Text();
    int t = pub.topic[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << pub.topic;
    int i = next[t]++;
    ASSERT_EQ(pub.topic, topicOf(t, i));
    EXPECT_TRUE(pub.payload == payloadOf(t, i)) << pub.topic;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// After a reconnection the resubscriptions go out before anything else,
// even while another thread keeps publishing.
TEST_F(FakeBrokerTest, ResubscriptionsGoFirstWhilePublishing) {
  Inbox inbox;
  auto client = Connected(Options(fb.Uri()));
  ASSERT_EQ(Text(client->Subscribe("a", 0, inbox.Handler("a"))), "");
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    auto payload = Payload(std::string(4096, 'x'));
    while (!stop) client->Publish("t", 0, false, payload).WaitFor(1s);
  });
  for (size_t conn = 0; conn < 3; ++conn) {
    SCOPED_TRACE(conn);
    ASSERT_TRUE(fb.WaitForPacketType(conn, 3)) << "no PUBLISH";
    fb.Close(conn);
    auto p = fb.WaitForPacket(conn + 1, 1);
    ASSERT_TRUE(p) << "nothing after the CONNECT";
    auto [sub, err] = ParseSubscribe(p->bytes);
    EXPECT_FALSE(err) << PacketTypeName(p->Type()) << " went first";
  }
  stop = true;
  publisher.join();
}

TEST_F(FakeBrokerTest, PacketIdsRunOut) {
  ConnectionScript mute;
  mute.answerUnsubscribe = false;
  fb.SetScript(0, mute);
  auto client = Connected(Options(fb.Uri()));
  std::vector<mqtt::Token> waiting;
  for (int i = 0; i < 65535; ++i) waiting.push_back(client->Unsubscribe({"t"}));
  EXPECT_EQ(Text(client->Unsubscribe({"t"})), "no message IDs available");
  EXPECT_FALSE(waiting[0].Done());
  // An acknowledgement frees its id for the next request.
  ASSERT_FALSE(fb.Send(0, EncodeUnsuback(1)));
  EXPECT_EQ(Text(waiting[0]), "");
  auto next = client->Unsubscribe({"t"});
  EXPECT_FALSE(next.WaitFor(50ms)) << next.Error().Text();
}

// A request too large for any packet fails at once, before it is queued:
// a publish whose slices pass the 256 MiB remaining-length limit (one
// static megabyte, named 257 times), and an unsubscribe whose topics do.
TEST_F(FakeBrokerTest, RequestsLargerThanAPacketFailAtOnce) {
  auto client = Connected(Options(fb.Uri()));
  static const std::string mebibyte(1 << 20, 'm');
  base::Slices slices(257, base::Slice{nullptr, mebibyte});
  EXPECT_EQ(Text(client->Publish("t", 0, false, slices)),
            "message too large to publish");
  slices.resize(1);
  EXPECT_EQ(Text(client->Publish("t", 0, false, slices)), "");
  if (kSanitized) GTEST_SKIP() << "256 MiB of topics, under a sanitizer";
  // 4097 topics of the longest length: just past the limit.
  std::vector<std::string> topics(4097, std::string(65535, 'u'));
  EXPECT_EQ(Text(client->Unsubscribe(topics)),
            "too many topics to unsubscribe");
}

TEST_F(FakeBrokerTest, UnansweredPingLosesTheConnectionThenBacksOff) {
  ConnectionScript noPong;
  noPong.answerPingreq = false;
  fb.SetScript(0, noPong);
  ConnectionScript refuse;
  refuse.connackCode = 3;
  fb.SetDefaultScript(refuse);
  auto o = Options(fb.Uri());
  o.keepAlive = std::chrono::seconds(1);
  o.keepAliveCheck = 100ms;
  o.pingTimeout = 500ms;
  o.firstReconnectWait = 200ms;
  o.maxReconnectInterval = 800ms;
  auto client = Connected(o);

  auto connect = fb.WaitForPacket(0, 0);
  auto ping = fb.WaitForPacketType(0, kPingreq);
  ASSERT_TRUE(connect && ping);
  auto idle = ping->at - connect->at;
  EXPECT_GE(idle, 950ms);
  EXPECT_LT(idle, 1s + 100ms + 2s);

  ASSERT_TRUE(fb.WaitForConnections(6, 20s));
  EXPECT_FALSE(client->IsConnected());
  auto times = fb.ConnectionTimes();
  auto lost = times[1] - ping->at;
  EXPECT_GE(lost, 400ms);  // the PINGREQ may reach the broker late
  EXPECT_LT(lost, 500ms + 100ms + 2s);
  // Attempt at once, then 200, 400, 800 and 800 ms apart. Each reconnection
  // uses the level that worked: one connection per attempt.
  const milliseconds waits[] = {200ms, 400ms, 800ms, 800ms};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto gap = times[i + 2] - times[i + 1];
    EXPECT_GE(gap, waits[i] - 20ms);
    EXPECT_LT(gap, waits[i] + 2s);
    EXPECT_EQ(ConnectOf(fb, i + 1).level, 4);
  }
}

// A broker that answers every ping keeps the link: each PINGRESP clears
// the outstanding ping, so no ping time-out ever runs out.
TEST_F(FakeBrokerTest, AnsweredPingsKeepTheConnection) {
  auto o = Options(fb.Uri());
  o.keepAlive = std::chrono::seconds(1);
  o.keepAliveCheck = 100ms;
  o.pingTimeout = 300ms;
  auto client = Connected(o);
  // Three pings: well past one ping plus its time-out.
  ASSERT_TRUE(fb.WaitForPacketType(0, kPingreq, 2, 10s));
  EXPECT_EQ(fb.ConnectionCount(), 1u);
  EXPECT_TRUE(client->IsConnected());
}

// Keep-alive runs on the thread that calls the handlers: a handler that
// blocks past the keep-alive and ping time-outs does not lose the
// connection while it runs; the check follows as soon as it returns.
TEST_F(FakeBrokerTest, KeepAliveIsCheckedWhenABlockingHandlerReturns) {
  ConnectionScript noPong;
  noPong.answerPingreq = false;
  fb.SetScript(0, noPong);
  auto o = Options(fb.Uri());
  o.keepAlive = std::chrono::seconds(1);
  o.keepAliveCheck = 100ms;
  o.pingTimeout = 300ms;
  std::promise<void> entered;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto client = Connected(o);
  ASSERT_EQ(Text(client->Subscribe("t", 0,
                                   [&](mqtt::Client&, const mqtt::Message&) {
                                     entered.set_value();
                                     opened.wait();
                                   })),
            "");
  ASSERT_FALSE(fb.Publish(0, "t", "block"));
  ASSERT_EQ(entered.get_future().wait_for(kDefaultWait),
            std::future_status::ready);
  // Well past the keep-alive plus the ping time-out.
  EXPECT_FALSE(fb.WaitForPacketType(0, kPingreq, 0, 2s));
  EXPECT_EQ(fb.ConnectionCount(), 1u);
  EXPECT_TRUE(client->IsConnected());
  gate.set_value();
  EXPECT_TRUE(fb.WaitForPacketType(0, kPingreq));
  EXPECT_TRUE(fb.WaitForConnections(2));
}

TEST_F(FakeBrokerTest, BadInputIsALostConnectionAndSubscriptionsReturn) {
  const struct {
    const char* name;
    Bytes bytes;
    bool close;  // the broker closes after sending
  } cases[] = {
      {"garbage", {0xff, 0xff, 0xff}, false},
      {"PUBLISH over the maximum size", {0x30, 0xd0, 0x0f}, false},
      {"closed mid-packet", {0x30, 0x0a, 0x00, 0x01, 't'}, true},
      {"topic longer than the packet", {0x30, 0x03, 0x00, 0x05, 'a'}, false},
      {"SUBSCRIBE from the broker", EncodeSubscribe(1, "x"), false},
      {"second CONNACK", EncodeConnack(0), false},
      {"bad remaining length", {0x30, 0xff, 0xff, 0xff, 0xff, 0x01}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    ASSERT_FALSE(broker.Start());
    Inbox inbox;
    auto o = Options(broker.Uri());
    o.maxPacketSize = 1024;
    auto client = Connected(o);
    ASSERT_EQ(Text(client->Subscribe("a", 0, inbox.Handler("a"))), "");
    ASSERT_EQ(Text(client->Subscribe("b/#", 1, inbox.Handler("b"))), "");
    ASSERT_EQ(Text(client->Subscribe("$share/g/c", 0, inbox.Handler("c"))), "");
    ASSERT_FALSE(broker.Send(0, c.bytes));
    if (c.close) broker.Close(0);

    // Subscribed again, in registration order, before anything else.
    std::vector<std::pair<std::string, uint8_t>> filters;
    for (size_t i = 1; i <= 3; ++i) {
      auto p = broker.WaitForPacket(1, i);
      ASSERT_TRUE(p) << "packet " << i << " after reconnecting";
      auto [sub, err] = ParseSubscribe(p->bytes);
      ASSERT_FALSE(err) << err.Text();
      filters.insert(filters.end(), sub.filters.begin(), sub.filters.end());
    }
    EXPECT_EQ(filters, (std::vector<std::pair<std::string, uint8_t>>{
                           {"a", 0}, {"b/#", 1}, {"$share/g/c", 0}}));
    ASSERT_FALSE(broker.Publish(1, "b/x", "again"));
    auto got = inbox.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handler, "b");
    EXPECT_EQ(got[0].payload, "again");
    EXPECT_TRUE(client->IsConnected());
  }
}

// What each operation does in each of the client's states.
TEST(ClientStateTest, OperationsInEachState) {
  enum class Setup {
    kNeverConnected,
    kConnecting,
    kConnected,
    kReconnecting,
    kDisconnected
  };
  const struct {
    const char* name;
    Setup setup;
    const char* subscribe;
    const char* unsubscribe;
    const char* publish;
    const char* connectAgain;  // null: not tried (it would connect)
  } cases[] = {
      {"never connected", Setup::kNeverConnected, "not Connected",
       "not Connected", "not Connected", nullptr},
      {"connecting", Setup::kConnecting, "not Connected", "not Connected",
       "not Connected", "already connected"},
      {"connected", Setup::kConnected, "", "", "", "already connected"},
      {"reconnecting", Setup::kReconnecting, kReconnectingText,
       kReconnectingText, "", "already connected"},
      {"disconnected", Setup::kDisconnected, "not Connected", "not Connected",
       "not Connected", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker fb;
    ASSERT_FALSE(fb.Start());
    auto o = Options(fb.Uri());
    o.connectTimeout = 20s;
    o.firstReconnectWait = 20s;
    if (c.setup == Setup::kConnecting) {
      ConnectionScript silent;
      silent.connectReply = ConnectReply::kSilent;
      fb.SetDefaultScript(silent);
    }
    if (c.setup == Setup::kReconnecting) {
      ConnectionScript refuse;
      refuse.connackCode = 3;
      fb.SetDefaultScript(refuse);
      fb.SetScript(0, ConnectionScript{});
    }
    mqtt::Client client(o);
    std::optional<mqtt::Token> connect;
    if (c.setup != Setup::kNeverConnected) connect = client.Connect();
    switch (c.setup) {
      case Setup::kConnecting:
        ASSERT_TRUE(fb.WaitForPacket(0, 0));
        break;
      case Setup::kReconnecting:
        ASSERT_EQ(Text(*connect), "");
        fb.Close(0);
        // The next connection shows that the client noticed the loss.
        ASSERT_TRUE(fb.WaitForConnections(2));
        break;
      case Setup::kConnected:
        ASSERT_EQ(Text(*connect), "");
        break;
      case Setup::kDisconnected:
        ASSERT_EQ(Text(*connect), "");
        client.Disconnect(50);
        break;
      case Setup::kNeverConnected:
        break;
    }
    Inbox inbox;
    EXPECT_EQ(Text(client.Subscribe("t", 0, inbox.Handler("t"))), c.subscribe);
    EXPECT_EQ(Text(client.Unsubscribe({"t"})), c.unsubscribe);
    EXPECT_EQ(Text(client.Publish("t", 0, false, Payload("x"))), c.publish);
    if (c.connectAgain) {
      EXPECT_EQ(Text(client.Connect()), c.connectAgain);
    }
    EXPECT_EQ(client.IsConnected(), c.setup == Setup::kConnected);

    client.Disconnect(50);
    client.Disconnect(50);
    EXPECT_FALSE(client.IsConnected());
    if (c.setup == Setup::kConnecting) {
      EXPECT_EQ(Text(*connect), "not Connected");
    }
    EXPECT_EQ(Text(client.Publish("t", 0, false, Payload("x"))),
              "not Connected");
  }
}

TEST(ClientArgumentsTest, BadRequestsFailBeforeAnythingIsSent) {
  mqtt::Client client(Options("tcp://127.0.0.1:1"));
  Inbox inbox;
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {Text(client.Subscribe("", 0, inbox.Handler("x"))),
       "invalid Topic; empty string"},
      {Text(client.Subscribe("a/#/b", 0, inbox.Handler("x"))),
       "invalid Topic; multi-level wildcard must be last level"},
      {Text(client.Subscribe("a", 3, inbox.Handler("x"))), "invalid QoS 3"},
      {Text(client.Unsubscribe({"a", ""})), "invalid Topic; empty string"},
      {Text(client.Publish("", 0, false, Payload("x"))),
       "invalid Topic; empty string"},
      {Text(client.Publish("a/+", 0, false, Payload("x"))),
       "invalid Topic; wildcards are not allowed in a topic name"},
      // A broker drops the connection on these; the client must not send
      // them, or resubscription would repeat that after every reconnection.
      {Text(client.Subscribe("a/b#", 0, inbox.Handler("x"))),
       "invalid Topic; multi-level wildcard must be a whole level"},
      {Text(client.Subscribe("a+", 0, inbox.Handler("x"))),
       "invalid Topic; single-level wildcard must be a whole level"},
      {Text(client.Subscribe(std::string(65536, 'a'), 0, inbox.Handler("x"))),
       "invalid Topic; longer than 65535 bytes"},
      {Text(client.Unsubscribe({"a", std::string(65536, 'a')})),
       "invalid Topic; longer than 65535 bytes"},
      {Text(client.Unsubscribe({"a+"})),
       "invalid Topic; single-level wildcard must be a whole level"},
      {Text(client.Publish(std::string(65536, 'a'), 0, false, Payload("x"))),
       "invalid Topic; longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace drivlet::test
