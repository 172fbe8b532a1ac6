// The link against a scripted in-memory transport: what it frames and
// hands to the client, what it writes and in which order, when the reader
// waits for the writer, and how it ends. No sockets, no sleeps.
#include "mqtt/link.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "mqtt/scripted_transport.h"

namespace drivlet::mqtt {
namespace {

namespace net = boost::asio;

class Host : public LinkHost {
 public:
  bool MayDeliver() override {
    ++asked;
    return mayDeliver;
  }
  void OnPublish(Link&, const PublishView& p,
                 const std::shared_ptr<const void>& body) override {
    payloads.emplace_back(p.payload);
    EXPECT_NE(body, nullptr);
    if (onPublish) onPublish();
  }
  void OnAck(PacketType, uint16_t id) override { acks.push_back(id); }
  void OnSuback(const Suback& s) override { subacks.push_back(s.id); }
  void OnLost(Link&, std::vector<Token> unwritten,
              const base::Error& cause) override {
    ++lost;
    causes.push_back(cause.Text());
    this->unwritten = std::move(unwritten);
  }
  std::vector<std::string> payloads;
  std::vector<uint16_t> acks, subacks;
  std::function<void()> onPublish;
  bool mayDeliver = true;
  int asked = 0;
  int lost = 0;
  std::vector<std::string> causes;
  std::vector<Token> unwritten;
};

std::string Publish(const std::string& topic, const std::string& payload,
                    uint8_t qos = 0, uint16_t id = 0) {
  return EncodePublishHeader(topic, qos, false, false, id, payload.size()) +
         payload;
}

// Every case runs twice: through the reactor alone, and with the reads
// and writes a plain socket does at once.
class LinkTest : public ::testing::TestWithParam<bool> {
 protected:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<Link> Start(std::vector<OutPacket> first = {},
                              LinkSettings s = NoKeepAlive()) {
    wire->immediate = GetParam();
    auto t = std::make_unique<ScriptedTransport>(io, wire);
    auto l = std::make_shared<Link>(io, std::move(t),
                                    std::make_unique<PacketDecoder>(1 << 20),
                                    outbound, 1, host, s);
    outbound.Open(1);
    l->Start(std::move(first));
    io.poll();
    links.push_back(l);
    return l;
  }
  static LinkSettings NoKeepAlive() {
    LinkSettings s;
    s.keepAlive = std::chrono::seconds(0);
    s.controlLength = 4;
    return s;
  }
  // Keep-alive of 30 s with a 10 s ping time-out on the fake clock; the
  // tick itself comes every millisecond of real time.
  LinkSettings FakeClockKeepAlive() {
    LinkSettings s = NoKeepAlive();
    s.keepAlive = std::chrono::seconds(30);
    s.pingTimeout = std::chrono::seconds(10);
    s.keepAliveCheck = std::chrono::milliseconds(1);
    s.now = [this] { return now; };
    return s;
  }
  // Runs the context until done holds, for at most 30 s of real time.
  bool RunUntil(const std::function<bool()>& done) {
    for (auto until = Clock::now() + std::chrono::seconds(30);
         !done() && Clock::now() < until;) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return done();
  }
  void TearDown() override {
    for (auto& l : links) l->Close();
  }
  void Feed(const std::string& bytes) {
    wire->in += bytes;
    ScriptedTransport::Serve(io, wire);
    io.poll();
  }

  net::io_context io;
  // poll() must not find the context out of work and stopped.
  net::executor_work_guard<net::io_context::executor_type> work =
      net::make_work_guard(io);
  std::shared_ptr<ScriptedTransport::Wire> wire =
      std::make_shared<ScriptedTransport::Wire>();
  Outbound outbound{2, 1 << 20};
  Host host;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  std::vector<std::shared_ptr<Link>> links;
};

TEST_P(LinkTest, FramesPublishesAndAcknowledgesThemByQos) {
  auto l = Start();
  Feed(Publish("t", "zero") + Publish("t", "one", 1, 7) +
       Publish("t", "two", 2, 8));
  EXPECT_EQ(host.payloads, (std::vector<std::string>{"zero", "one", "two"}));
  EXPECT_EQ(wire->writes,
            (std::vector<std::string>{EncodeAck(PacketType::kPuback, 7),
                                      EncodeAck(PacketType::kPubrec, 8)}));
}

TEST_P(LinkTest, ControlPacketsGoBeforeTheQueue) {
  ASSERT_EQ(outbound.Push(OutPacket{"queued"}, 0, {}).result,
            Outbound::Result::kClosed);
  auto l = Start({OutPacket{"first"}, OutPacket{"second"}});
  ASSERT_EQ(outbound.Push(OutPacket{"queued"}, 1, {}).result,
            Outbound::Result::kQueued);
  l->Write();
  io.poll();
  EXPECT_EQ(wire->writes,
            (std::vector<std::string>{"first", "second", "queued"}));
}

TEST_P(LinkTest, GatherWriteCarriesHeadAndSlices) {
  auto l = Start();
  auto a = std::make_shared<const std::string>("payload-");
  Token written = Token::Pending();
  ASSERT_EQ(
      outbound
          .Push(
              OutPacket{"HEAD", {base::SliceOf(a), {nullptr, "end"}}, written},
              1, {})
          .result,
      Outbound::Result::kQueued);
  l->Write();
  io.poll();
  ASSERT_EQ(wire->writes.size(), 1u);
  EXPECT_EQ(wire->writes[0], "HEADpayload-end");
  EXPECT_TRUE(written.Done());
  EXPECT_FALSE(written.Error());
}

// While the writer's queue is full the reader frames nothing more; a
// finished write makes room and the reader goes on.
TEST_P(LinkTest, ReaderWaitsWhileTheQueueIsFull) {
  wire->holdWrites = true;
  auto l = Start();
  // The handler publishes one record per message, as the recorder does.
  host.onPublish = [&] {
    auto pushed = outbound.Push(OutPacket{"record"}, 1, {});
    EXPECT_EQ(pushed.result, Outbound::Result::kQueued);
    if (pushed.wake) l->Write();
  };
  Feed(Publish("t", "1") + Publish("t", "2") + Publish("t", "3") +
       Publish("t", "4"));
  // One record being written, two queued: the queue of two is full.
  EXPECT_EQ(host.payloads, (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(wire->heldWrites.size(), 1u);
  std::exchange(wire->heldWrites, {})[0]({}, 0);
  io.poll();
  EXPECT_EQ(host.payloads, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_P(LinkTest, FailedWriteEndsTheLinkOnceWithWhatItHeld) {
  wire->failWrites = true;
  auto l = Start();
  Token written = Token::Pending();
  outbound.Push(OutPacket{"p", {}, written}, 1, {});
  l->Write();
  io.poll();
  EXPECT_EQ(host.lost, 1);
  EXPECT_EQ(host.causes, std::vector<std::string>{
                             "network Error : connection reset by peer"});
  EXPECT_TRUE(wire->closed);
  EXPECT_EQ(written.Error().Text(), "connection lost before Publish completed");
  Feed(Publish("t", "late"));
  EXPECT_TRUE(host.payloads.empty());
  EXPECT_EQ(host.lost, 1);
}

TEST_P(LinkTest, ProtocolErrorsEndTheLink) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", std::string("\xff\xff\xff", 3)},
      {"topic longer than its packet", std::string("\x30\x03\x00\x05"
                                                   "a",
                                                   5)},
      {"CONNECT from the broker", std::string("\x10\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire = std::make_shared<ScriptedTransport::Wire>();
    host = Host();
    auto l = Start();
    Feed(c.bytes);
    EXPECT_EQ(host.lost, 1);
    EXPECT_EQ(host.causes,
              std::vector<std::string>{
                  "network Error : malformed or unexpected packet from broker"});
    EXPECT_TRUE(wire->closed);
  }
}

TEST_P(LinkTest, AcknowledgementsReachTheHost) {
  auto l = Start();
  std::string suback("\x90\x03\x00\x05\x80", 5);
  Feed(EncodeAck(PacketType::kPuback, 3) + suback +
       std::string("\xb0\x02\x00\x09", 4));
  EXPECT_EQ(host.acks, (std::vector<uint16_t>{3, 9}));
  EXPECT_EQ(host.subacks, (std::vector<uint16_t>{5}));
  EXPECT_EQ(host.lost, 0);
}

// A large body comes in many reads; once its packet has begun the rest is
// read at once, without a round through the reactor, where the transport
// can.
TEST_P(LinkTest, LargeBodyArrivesWhole) {
  auto l = Start();
  std::string big(300 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) {
    big[i] = static_cast<char>('a' + i / 4096 % 26);
  }
  Feed(Publish("t", big) + Publish("t", "after"));
  EXPECT_EQ(host.payloads, (std::vector<std::string>{big, "after"}));
  // The first read, the one that began the next packet, the one waiting.
  if (GetParam()) {
    EXPECT_EQ(wire->asyncReads, 3);
  }
}

// A socket that takes part of a packet: the rest follows through the
// reactor, and the next packet only after it.
TEST_P(LinkTest, PartWrittenAtOnceTheRestFollows) {
  wire->immediateLimit = 3;
  auto l = Start();
  Token first = Token::Pending();
  outbound.Push(OutPacket{"HEAD", {{nullptr, "payload"}}, first}, 1, {});
  outbound.Push(OutPacket{"next"}, 1, {});
  l->Write();
  io.poll();
  std::string all;
  for (const auto& w : wire->writes) all += w;
  EXPECT_EQ(all, "HEADpayloadnext");
  EXPECT_TRUE(first.Done());
  EXPECT_FALSE(first.Error());
}

// Flow control: while the host may not take a PUBLISH the link reads
// nothing more, yet pings every keep-alive interval and is not lost for
// want of the answer, which sits behind the unread bytes. Released, it
// delivers everything in arrival order and awaits the answer again.
TEST_P(LinkTest, HeldDeliveryReadsNothingAndKeepsTheLinkAlive) {
  host.mayDeliver = false;
  auto l = Start({}, FakeClockKeepAlive());
  Feed(Publish("t", "1") + Publish("t", "2"));
  EXPECT_TRUE(host.payloads.empty());
  EXPECT_EQ(host.asked, 1);
  Feed(Publish("t", "3"));
  EXPECT_EQ(wire->in, Publish("t", "3")) << "read while held";
  EXPECT_FALSE(wire->pendingRead);

  const std::string ping = EncodePingreq();
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    now += std::chrono::seconds(30);
    ASSERT_TRUE(RunUntil([&] {
      return host.lost > 0 ||
             std::count(wire->writes.begin(), wire->writes.end(), ping) == i;
    }));
    ASSERT_EQ(host.lost, 0);
    io.poll();  // the ping's write completes at this time
  }
  EXPECT_TRUE(host.payloads.empty());
  EXPECT_EQ(wire->in, Publish("t", "3"));

  // Still no: a resume that finds the host unready changes nothing.
  l->ResumeDelivery();
  io.poll();
  EXPECT_TRUE(host.payloads.empty());
  host.mayDeliver = true;
  l->ResumeDelivery();
  io.poll();
  EXPECT_EQ(host.payloads, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(wire->pendingRead) << "reads again";

  // Reading again, the outstanding ping's answer is awaited once more.
  now += std::chrono::seconds(10);
  EXPECT_TRUE(RunUntil([&] { return host.lost > 0; }));
  EXPECT_EQ(host.causes,
            std::vector<std::string>{
                "network Error : no PINGRESP within the ping time-out"});
}

// Held behind a full writer's queue as well: room alone does not deliver,
// and the host's yes alone does not overrun the queue.
TEST_P(LinkTest, HeldDeliveryWaitsForBothRoomAndTheHost) {
  wire->holdWrites = true;
  auto l = Start();
  host.onPublish = [&] {
    auto pushed = outbound.Push(OutPacket{"record"}, 1, {});
    if (pushed.wake) l->Write();
  };
  Feed(Publish("t", "1") + Publish("t", "2") + Publish("t", "3"));
  ASSERT_EQ(host.payloads.size(), 3u);  // one written, two queued: full
  host.mayDeliver = false;
  Feed(Publish("t", "4"));
  std::exchange(wire->heldWrites, {})[0]({}, 0);
  io.poll();
  EXPECT_EQ(host.payloads.size(), 3u);
  host.mayDeliver = true;
  l->ResumeDelivery();
  io.poll();
  EXPECT_EQ(host.payloads, (std::vector<std::string>{"1", "2", "3", "4"}));
}

// After DISCONNECT the broker may still have PUBLISHes on their way: they
// are delivered (QoS 0 and 1, unacknowledged; QoS 2 the broker sends
// again) until it closes the connection, and only then does DISCONNECT
// count as written. A broker that never closes is ended by the client's
// stop (Close), which completes it too.
TEST_P(LinkTest, PublishesAfterDisconnectAreDeliveredUntilTheLinkEnds) {
  for (const bool brokerCloses : {true, false}) {
    SCOPED_TRACE(brokerCloses ? "broker closes" : "broker never closes");
    host.payloads.clear();
    host.lost = 0;
    wire = std::make_shared<ScriptedTransport::Wire>();
    Token written = Token::Pending();
    auto l = Start();
    ASSERT_EQ(outbound.Push(OutPacket{"bye", {}, written, true}, 1, {}).result,
              Outbound::Result::kQueued);
    l->Write();
    io.poll();
    ASSERT_EQ(wire->writes, std::vector<std::string>{"bye"});
    Feed(Publish("t", "a") + Publish("t", "b", 1, 7) + Publish("t", "c", 2, 8));
    Feed(Publish("t", "d"));
    EXPECT_EQ(host.payloads, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(wire->writes, std::vector<std::string>{"bye"});
    EXPECT_EQ(host.lost, 0);
    EXPECT_FALSE(written.Done());
    if (brokerCloses) {
      wire->eof = true;
      ScriptedTransport::Serve(io, wire);
      ASSERT_TRUE(RunUntil([&] { return host.lost == 1; }));
      EXPECT_EQ(host.causes.back(),
                "network Error : connection closed by broker");
    } else {
      l->Close();
      io.poll();
      EXPECT_EQ(host.lost, 0);  // a stop reports nothing
    }
    EXPECT_TRUE(wire->closed);
    ASSERT_TRUE(written.Done());
    EXPECT_FALSE(written.Error());
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Immediate" : "Reactor";
                         });

}  // namespace
}  // namespace drivlet::mqtt
