#include "tests/testing/wire.h"

#include <cstdio>

namespace drivlet::test {
namespace {

void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xff));
}

void PutString(Bytes& b, std::string_view s) {
  PutU16(b, static_cast<uint16_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

Bytes Packet(uint8_t first, const Bytes& body) {
  Bytes b{first};
  Bytes len = EncodeRemainingLength(body.size());
  b.insert(b.end(), len.begin(), len.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Reads the body of a whole packet field by field; every read checks the
// bounds and records the first thing that did not fit.
class Reader {
 public:
  Reader(const Bytes& packet, uint8_t wantType, const char* name)
      : packet(packet) {
    Frame f = FramePacket(packet.data(), packet.size());
    if (f.kind != Frame::kComplete || f.size != packet.size()) {
      Fail(std::string(name) + ": not one whole packet");
      return;
    }
    if ((packet[0] >> 4) != wantType) {
      Fail(std::string(name) + ": packet type is " +
           PacketTypeName(packet[0] >> 4));
      return;
    }
    pos = 1;
    while (packet[pos] & 0x80) ++pos;
    ++pos;
  }

  uint8_t Flags() const { return packet.empty() ? 0 : packet[0] & 0x0f; }
  bool Done() const { return pos >= packet.size(); }
  size_t Left() const { return pos < packet.size() ? packet.size() - pos : 0; }

  uint8_t U8(const char* what) {
    if (Left() < 1) return Fail(std::string("short ") + what), 0;
    return packet[pos++];
  }
  uint16_t U16(const char* what) {
    if (Left() < 2) return Fail(std::string("short ") + what), 0;
    uint16_t v = static_cast<uint16_t>(packet[pos] << 8 | packet[pos + 1]);
    pos += 2;
    return v;
  }
  std::string String(const char* what) {
    uint16_t n = U16(what);
    if (Left() < n) return Fail(std::string("short ") + what), "";
    std::string s(packet.begin() + pos, packet.begin() + pos + n);
    pos += n;
    return s;
  }
  std::string Rest() {
    std::string s(packet.begin() + pos, packet.end());
    pos = packet.size();
    return s;
  }
  void Fail(const std::string& text) {
    if (!err) err = base::NewError(text);
  }

  base::Error err;

 private:
  const Bytes& packet;
  size_t pos = 0;
};

}  // namespace

std::string PacketTypeName(uint8_t type) {
  static const char* const kNames[] = {
      nullptr,   "CONNECT",  "CONNACK",    "PUBLISH", "PUBACK",      "PUBREC",
      "PUBREL",  "PUBCOMP",  "SUBSCRIBE",  "SUBACK",  "UNSUBSCRIBE", "UNSUBACK",
      "PINGREQ", "PINGRESP", "DISCONNECT", nullptr};
  if (type < 16 && kNames[type]) return kNames[type];
  return "type" + std::to_string(type);
}

Bytes EncodeRemainingLength(size_t n) {
  Bytes b;
  do {
    uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 0x80;
    b.push_back(digit);
  } while (n > 0);
  return b;
}

Frame FramePacket(const uint8_t* data, size_t size) {
  Frame f;
  if (size < 2) return f;
  size_t len = 0;
  size_t mult = 1;
  for (size_t i = 1;; ++i) {
    if (i > 4) {
      f.kind = Frame::kMalformed;
      return f;
    }
    if (i >= size) return f;
    len += (data[i] & 0x7f) * mult;
    mult *= 128;
    if (!(data[i] & 0x80)) {
      if (size - (i + 1) < len) return f;
      f.kind = Frame::kComplete;
      f.size = i + 1 + len;
      return f;
    }
  }
}

Bytes EncodePublish(std::string_view topic, std::string_view payload,
                    uint8_t qos, bool retain, uint16_t packetId, bool dup) {
  Bytes body;
  PutString(body, topic);
  if (qos > 0) PutU16(body, packetId);
  body.insert(body.end(), payload.begin(), payload.end());
  uint8_t first = static_cast<uint8_t>(kPublish << 4 | (dup ? 0x08 : 0) |
                                       (qos & 3) << 1 | (retain ? 1 : 0));
  return Packet(first, body);
}

Bytes EncodeConnack(uint8_t code, bool sessionPresent) {
  return Packet(kConnack << 4,
                {static_cast<uint8_t>(sessionPresent ? 1 : 0), code});
}

Bytes EncodeSuback(uint16_t packetId, const std::vector<uint8_t>& codes) {
  Bytes body;
  PutU16(body, packetId);
  body.insert(body.end(), codes.begin(), codes.end());
  return Packet(kSuback << 4, body);
}

Bytes EncodeUnsuback(uint16_t packetId) {
  Bytes body;
  PutU16(body, packetId);
  return Packet(kUnsuback << 4, body);
}

Bytes EncodePuback(uint16_t packetId) {
  Bytes body;
  PutU16(body, packetId);
  return Packet(kPuback << 4, body);
}

Bytes EncodePingreq() { return {kPingreq << 4, 0}; }
Bytes EncodePingresp() { return {kPingresp << 4, 0}; }
Bytes EncodeDisconnect() { return {kDisconnect << 4, 0}; }

Bytes EncodeConnect(const ConnectOptions& options) {
  Bytes body;
  PutString(body, options.protocolName);
  body.push_back(options.level);
  uint8_t flags = options.cleanSession ? 0x02 : 0;
  if (options.userName) flags |= 0x80;
  if (options.password) flags |= 0x40;
  body.push_back(flags);
  PutU16(body, options.keepAlive);
  PutString(body, options.clientId);
  if (options.userName) PutString(body, *options.userName);
  if (options.password) PutString(body, *options.password);
  return Packet(kConnect << 4, body);
}

Bytes EncodeSubscribe(uint16_t packetId, std::string_view filter, uint8_t qos) {
  Bytes body;
  PutU16(body, packetId);
  PutString(body, filter);
  body.push_back(qos);
  return Packet(kSubscribe << 4 | 0x02, body);
}

Bytes EncodeUnsubscribe(uint16_t packetId,
                        const std::vector<std::string>& topics) {
  Bytes body;
  PutU16(body, packetId);
  for (const auto& t : topics) PutString(body, t);
  return Packet(kUnsubscribe << 4 | 0x02, body);
}

base::Result<ConnectFields> ParseConnect(const Bytes& packet) {
  ConnectFields c;
  Reader r(packet, kConnect, "CONNECT");
  if (!r.err && r.Flags() != 0) r.Fail("CONNECT: fixed header flags not 0");
  if (!r.err) {
    c.protocolName = r.String("protocol name");
    c.level = r.U8("protocol level");
    c.flags = r.U8("connect flags");
    c.keepAlive = r.U16("keep alive");
    c.clientId = r.String("client id");
    if (c.flags & 0x04) {
      c.willTopic = r.String("will topic");
      c.willMessage = r.String("will message");
    }
    if (c.flags & 0x80) c.userName = r.String("user name");
    if (c.flags & 0x40) c.password = r.String("password");
    if (!r.err && !r.Done()) r.Fail("CONNECT: bytes after the payload");
  }
  return {c, r.err};
}

base::Result<PublishFields> ParsePublish(const Bytes& packet) {
  PublishFields p;
  Reader r(packet, kPublish, "PUBLISH");
  if (!r.err) {
    p.qos = (r.Flags() >> 1) & 3;
    p.retain = r.Flags() & 1;
    p.dup = r.Flags() & 8;
    if (p.qos == 3) r.Fail("PUBLISH: QoS 3");
    p.topic = r.String("topic");
    if (p.qos > 0) p.packetId = r.U16("packet id");
    if (!r.err) p.payload = r.Rest();
  }
  return {p, r.err};
}

base::Result<SubscribeFields> ParseSubscribe(const Bytes& packet) {
  SubscribeFields s;
  Reader r(packet, kSubscribe, "SUBSCRIBE");
  if (!r.err && r.Flags() != 2) r.Fail("SUBSCRIBE: fixed header flags not 2");
  if (!r.err) {
    s.packetId = r.U16("packet id");
    while (!r.err && !r.Done()) {
      std::string f = r.String("topic filter");
      uint8_t q = r.U8("requested QoS");
      if (!r.err) s.filters.emplace_back(std::move(f), q);
    }
    if (!r.err && s.filters.empty()) r.Fail("SUBSCRIBE: no topic filter");
  }
  return {s, r.err};
}

base::Result<UnsubscribeFields> ParseUnsubscribe(const Bytes& packet) {
  UnsubscribeFields u;
  Reader r(packet, kUnsubscribe, "UNSUBSCRIBE");
  if (!r.err && r.Flags() != 2) {
    r.Fail("UNSUBSCRIBE: fixed header flags not 2");
  }
  if (!r.err) {
    u.packetId = r.U16("packet id");
    while (!r.err && !r.Done()) {
      std::string t = r.String("topic filter");
      if (!r.err) u.topics.push_back(std::move(t));
    }
    if (!r.err && u.topics.empty()) r.Fail("UNSUBSCRIBE: no topic filter");
  }
  return {u, r.err};
}

base::Result<ConnackFields> ParseConnack(const Bytes& packet) {
  ConnackFields c;
  Reader r(packet, kConnack, "CONNACK");
  if (!r.err && r.Left() != 2) r.Fail("CONNACK: remaining length not 2");
  if (!r.err) {
    c.sessionPresent = r.U8("acknowledge flags") & 1;
    c.code = r.U8("return code");
  }
  return {c, r.err};
}

base::Result<SubackFields> ParseSuback(const Bytes& packet) {
  SubackFields s;
  Reader r(packet, kSuback, "SUBACK");
  if (!r.err) {
    s.packetId = r.U16("packet id");
    while (!r.err && !r.Done()) s.codes.push_back(r.U8("return code"));
  }
  return {s, r.err};
}

std::string Hex(const Bytes& bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

}  // namespace drivlet::test
