// Packet encoders against bytes written from MQTT 3.1.1, and the decoders
// against whole, split and damaged streams.
#include "mqtt/packet.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(PacketTest, RemainingLengthBoundaries) {
  const struct {
    std::size_t n;
    std::string want;
  } cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},
      {128, Bytes({0x80, 0x01})},
      {16383, Bytes({0xff, 0x7f})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {2097151, Bytes({0xff, 0xff, 0x7f})},
      {2097152, Bytes({0x80, 0x80, 0x80, 0x01})},
      {268435455, Bytes({0xff, 0xff, 0xff, 0x7f})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string out;
    AppendRemainingLength(out, c.n);
    EXPECT_EQ(Hex(out), Hex(c.want));
    std::string packet = Bytes({0x30}) + out;
    auto parse = ParseFixedHeader(packet, 268435455);
    ASSERT_FALSE(parse.err) << parse.err.Text();
    ASSERT_TRUE(parse.complete);
    EXPECT_EQ(parse.header.remainingLength, c.n);
    EXPECT_EQ(parse.header.size, packet.size());
  }
}

TEST(PacketTest, EncodersMatchTheStandard) {
  ConnectFields plain;
  plain.clientId = "cid";
  ConnectFields withUser = plain;
  withUser.hasUser = true;
  withUser.user = "u";
  withUser.hasPassword = true;
  withUser.password = "p";
  ConnectFields userOnly = plain;
  userOnly.hasUser = true;
  userOnly.user = "u";
  ConnectFields v31 = plain;
  v31.protocolName = "MQIsdp";
  v31.level = 3;
  ConnectFields emptyId;

  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"CONNECT", EncodeConnect(plain),
       Bytes({0x10, 0x0f, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00,
              0x1e, 0x00, 0x03, 'c', 'i', 'd'})},
      {"CONNECT user and password", EncodeConnect(withUser),
       Bytes({0x10, 0x15, 0x00, 0x04, 'M',  'Q',  'T', 'T',
              0x04, 0xc2, 0x00, 0x1e, 0x00, 0x03, 'c', 'i',
              'd',  0x00, 0x01, 'u',  0x00, 0x01, 'p'})},
      {"CONNECT user only", EncodeConnect(userOnly),
       Bytes({0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T',  0x04, 0x82,
              0x00, 0x1e, 0x00, 0x03, 'c', 'i', 'd', 0x00, 0x01, 'u'})},
      {"CONNECT MQTT 3.1", EncodeConnect(v31),
       Bytes({0x10, 0x11, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0x02,
              0x00, 0x1e, 0x00, 0x03, 'c', 'i', 'd'})},
      {"CONNECT empty client id", EncodeConnect(emptyId),
       Bytes({0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00,
              0x1e, 0x00, 0x00})},
      {"SUBSCRIBE", EncodeSubscribe(1, "a/b", 0),
       Bytes({0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x00})},
      {"SUBSCRIBE QoS 1", EncodeSubscribe(0x1234, "#", 1),
       Bytes({0x82, 0x06, 0x12, 0x34, 0x00, 0x01, '#', 0x01})},
      {"UNSUBSCRIBE", EncodeUnsubscribe(2, {"a", "b"}),
       Bytes({0xa2, 0x08, 0x00, 0x02, 0x00, 0x01, 'a', 0x00, 0x01, 'b'})},
      {"PUBLISH QoS 0", EncodePublishHeader("t", 0, false, false, 0, 3),
       Bytes({0x30, 0x06, 0x00, 0x01, 't'})},
      {"PUBLISH QoS 1 retained",
       EncodePublishHeader("t", 1, true, false, 10, 0),
       Bytes({0x33, 0x05, 0x00, 0x01, 't', 0x00, 0x0a})},
      {"PUBLISH QoS 2 duplicate",
       EncodePublishHeader("t", 2, false, true, 1, 200),
       Bytes({0x3c, 0xcd, 0x01, 0x00, 0x01, 't', 0x00, 0x01})},
      {"PUBACK", EncodeAck(PacketType::kPuback, 7),
       Bytes({0x40, 0x02, 0x00, 0x07})},
      {"PUBREL", EncodeAck(PacketType::kPubrel, 7),
       Bytes({0x62, 0x02, 0x00, 0x07})},
      {"PINGREQ", EncodePingreq(), Bytes({0xc0, 0x00})},
      {"DISCONNECT", EncodeDisconnect(), Bytes({0xe0, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.got), Hex(c.want));
  }
}

// A stream of the packets a broker sends, and a LevelDB-style damage
// fixture over it.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream = Bytes({0x20, 0x02, 0x00, 0x00});  // CONNACK
    stream += Bytes({0x30, 0x07, 0x00, 0x02, 'a', '/', 'x', 'y', 'z'});
    stream += Bytes({0x90, 0x03, 0x00, 0x01, 0x80});  // SUBACK
    stream += Bytes({0xd0, 0x00});                    // PINGRESP
  }
  void SetByte(std::size_t at, int value) {
    stream[at] = static_cast<char>(value);
  }
  void Truncate(std::size_t size) { stream.resize(size); }

  // Decodes stream fed in pieces of at most step bytes; "types" lists the
  // packets' first bytes in hex, then the failure if there was one.
  std::string Decode(std::size_t step, std::size_t maxSize = 1024) {
    PacketDecoder d(maxSize);
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      d.Feed(std::string_view(stream).substr(at, step));
      Packet p;
      PacketDecoder::Status s;
      while ((s = d.Next(p)) == PacketDecoder::Status::kPacket) {
        out += Hex(Bytes({static_cast<int>(p.type) << 4 | p.flags})) + "(" +
               Hex(std::string(std::string_view(p.body))) + ") ";
      }
      if (s == PacketDecoder::Status::kFailed) {
        return out + "error: " + d.Error().Text();
      }
    }
    return out;
  }

  std::string stream;
};

TEST_F(DecoderTest, WholeAndSplitStreamsGiveTheSamePackets) {
  const std::string want =
      "20(00 00) 30(00 02 61 2f 78 79 7a) 90(00 01 80) d0() ";
  for (std::size_t step : {stream.size(), std::size_t{1}, std::size_t{2},
                           std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Decode(step), want);
  }
}

TEST_F(DecoderTest, DamagedHeadersFailWithTheirFault) {
  const struct {
    const char* name;
    std::size_t at;
    int value;
    std::string want;
  } cases[] = {
      {"reserved type 0", 4, 0x00, "20(00 00) error: reserved packet type 0"},
      {"reserved type 15", 0, 0xf0, "error: reserved packet type 15"},
      {"CONNACK flags", 0, 0x21, "error: invalid flags 1 for CONNACK"},
      {"PUBLISH QoS 3", 4, 0x36,
       "20(00 00) error: invalid flags 6 for PUBLISH"},
      {"SUBACK flags", 13, 0x92,
       "20(00 00) 30(00 02 61 2f 78 79 7a) "
       "error: invalid flags 2 for SUBACK"},
      {"CONNACK length", 1, 0x03,
       "error: malformed CONNACK: remaining length 3, want 2"},
      {"PINGRESP length", 19, 0x01,
       "20(00 00) 30(00 02 61 2f 78 79 7a) 90(00 01 80) "
       "error: malformed PINGRESP: remaining length 1, want 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SetByte(c.at, c.value);
    EXPECT_EQ(Decode(stream.size()), c.want);
    EXPECT_EQ(Decode(1), c.want);
  }
}

TEST_F(DecoderTest, RemainingLengthFaults) {
  stream = Bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x7f});
  EXPECT_EQ(Decode(1), "error: malformed remaining length");
  stream = Bytes({0x30, 0xad, 0x02});  // 301 bytes
  EXPECT_EQ(Decode(1, 300),
            "error: PUBLISH of 301 bytes is over the maximum packet size of "
            "300");
  // The limit itself is allowed; the body simply has not arrived.
  stream = Bytes({0x30, 0xac, 0x02});
  EXPECT_EQ(Decode(1, 300), "");
}

TEST_F(DecoderTest, TruncatedStreamWaitsForMore) {
  for (std::size_t size : {1, 3, 5, 12, 17}) {
    SCOPED_TRACE(size);
    SetUp();
    std::string whole = Decode(stream.size());
    Truncate(size);
    std::string got = Decode(1);
    EXPECT_EQ(whole.compare(0, got.size(), got), 0) << got;
    EXPECT_EQ(got.find("error"), std::string::npos);
  }
  Truncate(5);
  EXPECT_EQ(Decode(5), "20(00 00) ");
}

// A body larger than the read chunk is read straight into place (growing
// in steps when it is very large), in reads of any size, and the packets
// around it stay intact: large ones back to back, and small ones after a
// large one. Reads take the sizes of a cycle in turn; short ones split the
// fixed headers.
TEST(PacketDecoderTest, LargeBodyThroughReadSpace) {
  for (std::size_t payloadSize :
       {std::size_t{300} * 1024, std::size_t{17} * 1024 * 1024 + 3}) {
    std::string payload(payloadSize, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(i * 7 + i / 251);
    }
    const std::string big =
        EncodePublishHeader("big", 0, false, false, 0, payload.size()) +
        payload;
    const std::string small =
        EncodePublishHeader("s", 1, false, false, 9, 1) + "x";
    const std::string stream = big + big + small + big + EncodePingreq();
    const std::vector<std::vector<std::size_t>> cycles = {
        {1000}, {65537}, {std::size_t{1} << 20}, {2, 3, std::size_t{1} << 20}};
    for (const auto& cycle : cycles) {
      std::string name = std::to_string(payloadSize) + " in reads of";
      for (std::size_t r : cycle) name += " " + std::to_string(r);
      SCOPED_TRACE(name);
      PacketDecoder d(32 << 20);
      std::vector<Packet> got;
      std::size_t at = 0;
      for (std::size_t read = 0; at < stream.size(); ++read) {
        auto [space, size] = d.ReadSpace();
        ASSERT_GT(size, 0u);
        std::size_t n =
            std::min({size, cycle[read % cycle.size()], stream.size() - at});
        std::memcpy(space, stream.data() + at, n);
        d.Commit(n);
        at += n;
        Packet p;
        while (d.Next(p) == PacketDecoder::Status::kPacket) {
          got.push_back(std::move(p));
        }
      }
      ASSERT_EQ(got.size(), 5u);
      for (std::size_t i : {0, 1, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, PacketType::kPublish);
        auto pub = DecodePublish(got[i].flags, got[i].body);
        ASSERT_FALSE(pub.err) << pub.err.Text();
        EXPECT_EQ(pub.value.topic, "big");
        EXPECT_TRUE(pub.value.payload == payload);
      }
      auto pub = DecodePublish(got[2].flags, got[2].body);
      ASSERT_FALSE(pub.err) << pub.err.Text();
      EXPECT_EQ(pub.value.topic, "s");
      EXPECT_EQ(pub.value.id, 9);
      EXPECT_EQ(pub.value.payload, "x");
      EXPECT_EQ(got[4].type, PacketType::kPingreq);
    }
  }
}

// A body nobody holds any more is read into again, so a stream of packets
// allocates nothing per packet; a body someone keeps is left alone.
TEST(PacketDecoderTest, ReusesBodiesNobodyHolds) {
  const std::string small = Bytes({0x30, 0x04, 0x00, 0x01, 't', 'a'});
  const std::string large = Bytes({0x30, 0x83, 0x80, 0x04, 0x00, 0x01, 't'}) +
                            std::string(65536, 'b');  // remaining length 65539
  for (const std::string& packet : {small, large}) {
    SCOPED_TRACE(packet.size());
    PacketDecoder d(1 << 20);
    Packet p;
    d.Feed(packet);
    ASSERT_EQ(d.Next(p), PacketDecoder::Status::kPacket);
    const mqtt::Bytes* first = p.body.Shared().get();
    std::shared_ptr<const void> kept = p.body.Shared();
    p = Packet();
    d.Feed(packet);
    ASSERT_EQ(d.Next(p), PacketDecoder::Status::kPacket);
    EXPECT_NE(p.body.Shared().get(), first) << "a kept body was reused";
    EXPECT_EQ(std::string_view(*static_cast<const mqtt::Bytes*>(kept.get())),
              packet.substr(packet.size() - p.body.size()));
    const mqtt::Bytes* second = p.body.Shared().get();
    p = Packet();
    d.Feed(packet);
    ASSERT_EQ(d.Next(p), PacketDecoder::Status::kPacket);
    EXPECT_EQ(p.body.Shared().get(), second) << "a free body was not reused";
  }
}

// A body of more than a few MiB is not kept for the next packet: once its
// holder lets go, its memory is gone.
TEST(PacketDecoderTest, KeepsNoLargeBodyForReuse) {
  const struct {
    std::size_t payload;
    bool kept;
  } cases[] = {{std::size_t{1} << 20, true}, {std::size_t{8} << 20, false}};
  for (const auto& c : cases) {
    for (bool socketReads : {false, true}) {
      SCOPED_TRACE(std::to_string(c.payload) +
                   (socketReads ? " in reads of 64 KiB" : " fed whole"));
      const std::string packet =
          EncodePublishHeader("t", 0, false, false, 0, c.payload) +
          std::string(c.payload, 'p');
      PacketDecoder d(32 << 20);
      // As the link reads: into ReadSpace, with Next after each read.
      auto next = [&](Packet& p) {
        if (!socketReads) {
          d.Feed(packet);
          return d.Next(p);
        }
        for (std::size_t at = 0; at < packet.size();) {
          auto [space, size] = d.ReadSpace();
          const std::size_t n =
              std::min({size, packet.size() - at, std::size_t{64} << 10});
          std::memcpy(space, packet.data() + at, n);
          d.Commit(n);
          at += n;
          if (at < packet.size() &&
              d.Next(p) != PacketDecoder::Status::kNeedMore) {
            return PacketDecoder::Status::kFailed;
          }
        }
        return d.Next(p);
      };
      Packet p;
      ASSERT_EQ(next(p), PacketDecoder::Status::kPacket);
      std::weak_ptr<const void> body = p.body.Shared();
      p = Packet();
      EXPECT_EQ(!body.expired(), c.kept);
      ASSERT_EQ(next(p), PacketDecoder::Status::kPacket);
      EXPECT_EQ(p.body.size(), c.payload + 3);  // topic "t" and its length
    }
  }
}

TEST(PacketTest, BodyDecodersRejectMalformedBodies) {
  auto connackErr = [](std::string body) {
    return DecodeConnack(body).err.Text();
  };
  auto publishErr = [](int flags, std::string body) {
    return DecodePublish(static_cast<uint8_t>(flags), body).err.Text();
  };
  auto subackErr = [](std::string body) {
    return DecodeSuback(body).err.Text();
  };
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {connackErr(Bytes({0x00})), "malformed CONNACK: 1 bytes, want 2"},
      {connackErr(Bytes({0x02, 0x00})),
       "malformed CONNACK: acknowledge flags 2"},
      {publishErr(0, Bytes({0x00})),
       "malformed PUBLISH: 1 bytes, want at least 2"},
      {publishErr(0, Bytes({0x00, 0x05, 'a'})),
       "malformed PUBLISH: topic of 5 bytes in a body of 3"},
      {publishErr(2, Bytes({0x00, 0x01, 'a', 0x00})),
       "malformed PUBLISH: topic of 1 bytes in a body of 4"},
      {publishErr(2, Bytes({0x00, 0x01, 'a', 0x00, 0x00})),
       "malformed PUBLISH: packet identifier 0"},
      {subackErr(Bytes({0x00, 0x01})),
       "malformed SUBACK: 2 bytes, want at least 3"},
      {DecodeAck(PacketType::kUnsuback, Bytes({0x01})).err.Text(),
       "malformed UNSUBACK: 1 bytes, want 2"},
      {DecodePingresp(Bytes({0x00})).Text(),
       "malformed PINGRESP: 1 bytes, want 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PacketTest, BodyDecodersReadFields) {
  auto connack = DecodeConnack(Bytes({0x01, 0x05}));
  ASSERT_FALSE(connack.err);
  EXPECT_TRUE(connack.value.sessionPresent);
  EXPECT_EQ(connack.value.returnCode, 5);

  // The decoded views point into the body, so the body must outlive them.
  const std::string pubBody = Bytes({0x00, 0x01, 't', 0x01, 0x02, 'p'});
  auto pub = DecodePublish(0x0b, pubBody);
  ASSERT_FALSE(pub.err) << pub.err.Text();
  EXPECT_EQ(pub.value.topic, "t");
  EXPECT_EQ(pub.value.payload, "p");
  EXPECT_EQ(pub.value.qos, 1);
  EXPECT_TRUE(pub.value.retained);
  EXPECT_TRUE(pub.value.duplicate);
  EXPECT_EQ(pub.value.id, 0x0102);

  const std::string emptyBody = Bytes({0x00, 0x01, 't'});
  auto empty = DecodePublish(0, emptyBody);
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.value.payload, "");

  // Codes outside 0, 1, 2 and 128 are read too; the client judges them.
  auto suback = DecodeSuback(Bytes({0xab, 0xcd, 0x00, 0x80, 0x03, 0xff}));
  ASSERT_FALSE(suback.err);
  EXPECT_EQ(suback.value.id, 0xabcd);
  EXPECT_EQ(suback.value.returnCodes,
            (std::vector<uint8_t>{0x00, 0x80, 0x03, 0xff}));
}

}  // namespace
}  // namespace drivlet::mqtt
