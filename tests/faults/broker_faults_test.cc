// The recorder against a broker that restarts, stalls or misbehaves: it
// loses the connection, reconnects, subscribes again and goes on recording
// in the same record set, and never crashes.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/recorder_run.h"
#include "tests/testing/broker.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/process.h"
#include "tests/testing/proxy.h"

namespace drivlet::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A reconnection waits 1 s, then 2 s, 4 s ...: a broker back after a
// short restart is found again within a few seconds.
constexpr seconds kResumeBound{20};
// Keep-alive 30 s plus the 10 s ping time-out, checked every 5 s, and
// slack for a loaded machine.
constexpr seconds kLossBound{75};

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The log line mosquitto writes for each filter of a SUBSCRIBE.
std::string SubscribedLine(const char* topic) {
  return std::string("\t") + topic + " (QoS 0)";
}

// dv-record against a real broker, recording: switch on, steering set,
// frames turning into records.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(broker.Start()) << broker.LogText();
    ASSERT_FALSE(
        recorder.Start(DvRecordOptions(broker.Uri(), {}, recorderEnv)));
    ASSERT_TRUE(broker.WaitForLogCount(SubscribedLine(kSwitchTopic), 1))
        << recorder.Stderr() << broker.LogText();
    peers = std::make_unique<BusPeers>(broker.Port());
    ASSERT_FALSE(peers->Connect());
    ASSERT_FALSE(peers->Publish(kSteeringTopic, SteeringPayload(0.5f)));
    ASSERT_FALSE(peers->Publish(kSwitchTopic, SwitchPayload(true)));
    auto first = peers->FeedUntilRecord("first");
    ASSERT_TRUE(first) << recorder.Stderr();
    recordSet = first->recordset();
    ASSERT_FALSE(recordSet.empty());
  }

  // Also catches a recorder that died during the test: its status is not
  // the 0 of a stop by SIGTERM.
  void TearDown() override {
    if (recorder.Pid() <= 0) return;  // SetUp failed before starting it
    if (recorder.Running()) {
      ASSERT_FALSE(recorder.Signal(SIGTERM));
    }
    auto status = recorder.Wait(seconds(20));
    ASSERT_TRUE(status) << "dv-record did not end on SIGTERM";
    EXPECT_TRUE(status->ExitedWith(0)) << status->Describe() << "\n"
                                       << recorder.Stderr();
  }

  Broker broker;
  std::vector<std::string> recorderEnv;  // added to dv-record's environment
  Process recorder;
  std::unique_ptr<BusPeers> peers;
  std::string recordSet;
};

// The same, with dv-record reaching the broker through a SOCKS5 proxy.
class ProxiedRecordingTest : public RecordingTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(proxy.Start());
    recorderEnv = {"all_proxy=" + proxy.Uri()};
    RecordingTest::SetUp();
  }

  Socks5Proxy proxy{"proxy-user", "proxy-pass"};
};

TEST_F(ProxiedRecordingTest, RecordingResumesWhenADeadProxyComesBack) {
  const std::string connected = "as drivlet-record";
  ASSERT_TRUE(broker.WaitForLogCount(connected, 1));
  proxy.Stop();
  // The relayed connection dies with the proxy, and every attempt fails
  // until it is back.
  ASSERT_TRUE(broker.WaitForLog("Client drivlet-record ")) << broker.LogText();
  ASSERT_FALSE(proxy.Restart());
  const auto back = Clock::now();
  auto record = peers->FeedUntilRecord("after-proxy", kResumeBound);
  ASSERT_TRUE(record) << recorder.Stderr();
  std::cout << "[ figure ] dead proxy: records resumed " << SecondsSince(back)
            << " s after the proxy came back\n";
  EXPECT_EQ(record->recordset(), recordSet);
  EXPECT_TRUE(broker.WaitForLogCount(connected, 2));
}

TEST_F(RecordingTest, RecordsResumeAfterEachBrokerRestartInTheSameSet) {
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    ASSERT_FALSE(broker.Restart()) << broker.LogText();
    const auto back = Clock::now();
    peers = std::make_unique<BusPeers>(broker.Port());
    ASSERT_FALSE(peers->Connect());
    auto record = peers->FeedUntilRecord("after-" + std::to_string(restart),
                                         kResumeBound);
    ASSERT_TRUE(record) << "no record within " << kResumeBound.count()
                        << " s of the broker coming back\n"
                        << recorder.Stderr();
    std::cout << "[ figure ] restart " << restart << ": records resumed "
              << SecondsSince(back) << " s after the broker came back\n";
    EXPECT_EQ(record->recordset(), recordSet);
    EXPECT_EQ(record->steering().steering(), 0.5f);
    ASSERT_TRUE(recorder.Running()) << recorder.Stderr();
  }
}

// Finds whether the kernel holds a connection to port whose peer has
// closed it (CLOSE_WAIT) while the broker cannot read: the client has
// given up on the stalled connection.
bool PeerClosedConnectionTo(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      int localPort = std::stoi(local.substr(colon + 1), nullptr, 16);
      if (localPort == port && state == "08") return true;
    }
  }
  return false;
}

TEST_F(RecordingTest, StalledBrokerCountsAsLostAndRecordingResumes) {
  const long rssBefore = ResidentKiB(recorder.Pid());
  ASSERT_FALSE(broker.Pause());
  const auto paused = Clock::now();
  bool lost = false;
  while (!lost && Clock::now() - paused < kLossBound) {
    // The stopped broker can signal nothing; the kernel's socket table is
    // the only witness.
    std::this_thread::sleep_for(milliseconds(200));
    lost = PeerClosedConnectionTo(broker.Port());
  }
  const double lostAfter = SecondsSince(paused);
  const long rssStalled = ResidentKiB(recorder.Pid());
  ASSERT_FALSE(broker.Resume());
  ASSERT_TRUE(lost) << "the stalled connection was not given up within "
                    << kLossBound.count() << " s";
  std::cout << "[ figure ] stalled broker: connection given up after "
            << lostAfter << " s\n";
  EXPECT_GE(lostAfter, 25.0) << "given up before the keep-alive ran out";

  const auto resumed = Clock::now();
  auto record = peers->FeedUntilRecord("after-stall", seconds(45));
  ASSERT_TRUE(record) << recorder.Stderr();
  std::cout << "[ figure ] stalled broker: records resumed "
            << SecondsSince(resumed) << " s after SIGCONT\n";
  EXPECT_EQ(record->recordset(), recordSet);
  if (rssBefore > 0 && rssStalled > 0) {
    EXPECT_LT(rssStalled - rssBefore, 64 * 1024) << "KiB grown while stalled";
  }
}

// What a broker does wrong on an established connection.
struct Misbehaviour {
  const char* name;
  Bytes bytes;      // sent to the client
  bool closeAfter;  // then the broker closes the connection
  // How soon the client must give the connection up: at once for bytes
  // that cannot be framed, by the keep-alive for a packet that never ends.
  seconds lostWithin;
};

TEST(MisbehavingBrokerTest, ConnectionIsDroppedAndMadeAgain) {
  const Bytes cutPublish = [] {
    Bytes p = EncodePublish(kCameraTopic, FramePayload("cut", 4096));
    p.resize(p.size() / 2);
    return p;
  }();
  const seconds now{15};
  const Misbehaviour cases[] = {
      {"reserved packet type", {0xf0, 0x00}, false, now},
      {"garbage bytes", {0x00, 0xde, 0xad, 0xbe, 0xef}, false, now},
      {"five-byte remaining length",
       {0x30, 0xff, 0xff, 0xff, 0xff, 0x01},
       false,
       now},
      {"close mid-packet", cutPublish, true, now},
      // The largest length the protocol can state, then silence: the body
      // is never allocated up front, and the missing PINGRESP ends it.
      {"largest packet, never sent",
       {0x30, 0xff, 0xff, 0xff, 0x7f, 0x00},
       false,
       kLossBound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker fake;
    ASSERT_FALSE(fake.Start());
    Process recorder;
    ASSERT_FALSE(recorder.Start(DvRecordOptions(fake.Uri())));
    ASSERT_TRUE(fake.WaitForPacketType(0, kSubscribe, 2)) << recorder.Stderr();

    ASSERT_FALSE(fake.Send(0, c.bytes));
    if (c.closeAfter) fake.Close(0);
    EXPECT_TRUE(fake.WaitForClose(0, c.lostWithin))
        << "the client kept the broken connection";
    ASSERT_TRUE(fake.WaitForConnections(2, kResumeBound)) << "no reconnection\n"
                                                          << recorder.Stderr();
    auto resubscribed = fake.WaitForPacketType(1, kSubscribe, 2);
    EXPECT_TRUE(resubscribed) << "topics not subscribed again";
    EXPECT_TRUE(recorder.Running()) << recorder.Stderr();

    ASSERT_FALSE(recorder.Signal(SIGTERM));
    auto status = recorder.Wait(seconds(20));
    ASSERT_TRUE(status) << "no exit after SIGTERM";
    EXPECT_TRUE(status->ExitedWith(0)) << status->Describe() << "\n"
                                       << recorder.Stderr();
  }
}

}  // namespace
}  // namespace drivlet::test
