// MQTT 3.1.1 packet encoding and decoding.
#include "mqtt/packet.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace drivlet::mqtt {
namespace {

uint8_t FirstByte(PacketType type, uint8_t flags) {
  return static_cast<uint8_t>(static_cast<uint8_t>(type) << 4 | flags);
}

void AppendUint16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void AppendString(std::string& out, std::string_view s) {
  AppendUint16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

std::string WholePacket(PacketType type, uint8_t flags, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 5);
  out.push_back(static_cast<char>(FirstByte(type, flags)));
  AppendRemainingLength(out, body.size());
  out.append(body);
  return out;
}

uint16_t ReadUint16(std::string_view in) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[0]) << 8 |
                               static_cast<uint8_t>(in[1]));
}

// The flags MQTT 3.1.1 fixes for each type; PUBLISH carries its own.
bool FlagsAllowed(PacketType type, uint8_t flags) {
  switch (type) {
    case PacketType::kPublish:
      return (flags >> 1 & 3) != 3;
    case PacketType::kPubrel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      return flags == 2;
    default:
      return flags == 0;
  }
}

// The remaining length the standard fixes for a type; -1 if it varies.
int FixedRemainingLength(PacketType type) {
  switch (type) {
    case PacketType::kConnack:
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback:
      return 2;
    case PacketType::kPingreq:
    case PacketType::kPingresp:
    case PacketType::kDisconnect:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

void AppendRemainingLength(std::string& out, std::size_t n) {
  do {
    uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (n > 0);
}

std::string EncodeConnect(const ConnectFields& f) {
  std::string body;
  AppendString(body, f.protocolName);
  body.push_back(static_cast<char>(f.level));
  uint8_t flags = 0;
  if (f.hasUser) flags |= 0x80;
  if (f.hasPassword) flags |= 0x40;
  if (f.cleanSession) flags |= 0x02;
  body.push_back(static_cast<char>(flags));
  AppendUint16(body, f.keepAliveSeconds);
  AppendString(body, f.clientId);
  if (f.hasUser) AppendString(body, f.user);
  if (f.hasPassword) AppendString(body, f.password);
  return WholePacket(PacketType::kConnect, 0, body);
}

std::string EncodeSubscribe(uint16_t id, std::string_view filter, uint8_t qos) {
  std::string body;
  AppendUint16(body, id);
  AppendString(body, filter);
  body.push_back(static_cast<char>(qos));
  return WholePacket(PacketType::kSubscribe, 2, body);
}

std::size_t PublishRemainingLength(std::string_view topic, uint8_t qos,
                                   std::size_t payloadSize) {
  return 2 + topic.size() + (qos > 0 ? 2 : 0) + payloadSize;
}

std::size_t UnsubscribeRemainingLength(const std::vector<std::string>& topics) {
  std::size_t n = 2;
  for (const auto& t : topics) n += 2 + t.size();
  return n;
}

std::string EncodeUnsubscribe(uint16_t id,
                              const std::vector<std::string>& topics) {
  std::string body;
  AppendUint16(body, id);
  for (const auto& t : topics) AppendString(body, t);
  return WholePacket(PacketType::kUnsubscribe, 2, body);
}

std::string EncodePublishHeader(std::string_view topic, uint8_t qos,
                                bool retained, bool duplicate, uint16_t id,
                                std::size_t payloadSize) {
  uint8_t flags = static_cast<uint8_t>(qos << 1);
  if (duplicate) flags |= 0x08;
  if (retained) flags |= 0x01;
  std::size_t remaining = PublishRemainingLength(topic, qos, payloadSize);
  std::string out;
  out.reserve(7 + topic.size() + 2);
  out.push_back(static_cast<char>(FirstByte(PacketType::kPublish, flags)));
  AppendRemainingLength(out, remaining);
  AppendString(out, topic);
  if (qos > 0) AppendUint16(out, id);
  return out;
}

std::string EncodeAck(PacketType type, uint16_t id) {
  std::string body;
  AppendUint16(body, id);
  return WholePacket(type, type == PacketType::kPubrel ? 2 : 0, body);
}

std::string EncodePingreq() { return WholePacket(PacketType::kPingreq, 0, ""); }

std::string EncodeDisconnect() {
  return WholePacket(PacketType::kDisconnect, 0, "");
}

FixedHeaderParse ParseFixedHeader(std::string_view in,
                                  std::size_t maxPacketSize) {
  FixedHeaderParse out;
  if (in.empty()) return out;
  auto first = static_cast<uint8_t>(in[0]);
  uint8_t type = first >> 4;
  uint8_t flags = first & 0x0f;
  if (type == 0 || type == 15) {
    out.err = base::Errorf("reserved packet type %d", type);
    return out;
  }
  auto packetType = static_cast<PacketType>(type);
  if (!FlagsAllowed(packetType, flags)) {
    out.err =
        base::Errorf("invalid flags %d for %s", flags, PacketName(packetType));
    return out;
  }
  std::size_t length = 0;
  std::size_t multiplier = 1;
  for (std::size_t i = 1;; ++i) {
    if (i > 4) {
      out.err = base::NewError("malformed remaining length");
      return out;
    }
    if (i >= in.size()) return out;  // incomplete
    auto digit = static_cast<uint8_t>(in[i]);
    length += (digit & 0x7f) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) {
      if (length > maxPacketSize || length > kMaxRemainingLength) {
        out.err =
            base::Errorf("%s of %d bytes is over the maximum packet size of %d",
                         PacketName(packetType), length, maxPacketSize);
        return out;
      }
      // Fixed-size packets are judged by their header, so a bad length
      // never makes the reader wait for, or allocate, a body.
      int want = FixedRemainingLength(packetType);
      if (want >= 0 && length != static_cast<std::size_t>(want)) {
        out.err = base::Errorf("malformed %s: remaining length %d, want %d",
                               PacketName(packetType), length, want);
        return out;
      }
      out.complete = true;
      out.header = FixedHeader{packetType, flags, length, i + 1};
      return out;
    }
  }
}

base::Result<Connack> DecodeConnack(std::string_view body) {
  if (body.size() != 2) {
    return {{},
            base::Errorf("malformed CONNACK: %d bytes, want 2", body.size())};
  }
  auto ackFlags = static_cast<uint8_t>(body[0]);
  if (ackFlags & 0xfe) {
    return {{},
            base::Errorf("malformed CONNACK: acknowledge flags %d", ackFlags)};
  }
  return {{(ackFlags & 1) != 0, static_cast<uint8_t>(body[1])}, {}};
}

base::Result<PublishView> DecodePublish(uint8_t flags, std::string_view body) {
  PublishView p;
  p.qos = flags >> 1 & 3;
  p.retained = (flags & 1) != 0;
  p.duplicate = (flags & 8) != 0;
  if (p.qos == 3) return {{}, base::NewError("malformed PUBLISH: QoS 3")};
  if (body.size() < 2) {
    return {{},
            base::Errorf("malformed PUBLISH: %d bytes, want at least 2",
                         body.size())};
  }
  std::size_t topicLength = ReadUint16(body);
  std::size_t offset = 2 + topicLength;
  std::size_t need = offset + (p.qos > 0 ? 2 : 0);
  if (need > body.size()) {
    return {{},
            base::Errorf("malformed PUBLISH: topic of %d bytes in a body of %d",
                         topicLength, body.size())};
  }
  p.topic = body.substr(2, topicLength);
  if (p.qos > 0) {
    p.id = ReadUint16(body.substr(offset));
    if (p.id == 0) {
      return {{}, base::NewError("malformed PUBLISH: packet identifier 0")};
    }
    offset += 2;
  }
  p.payload = body.substr(offset);
  return {p, {}};
}

base::Result<Suback> DecodeSuback(std::string_view body) {
  if (body.size() < 3) {
    return {{},
            base::Errorf("malformed SUBACK: %d bytes, want at least 3",
                         body.size())};
  }
  Suback s;
  s.id = ReadUint16(body);
  // Every code is taken: the client decides what a code means, and an
  // unexpected one must not cost the connection.
  for (char c : body.substr(2))
    s.returnCodes.push_back(static_cast<uint8_t>(c));
  return {s, {}};
}

base::Result<uint16_t> DecodeAck(PacketType type, std::string_view body) {
  if (body.size() != 2) {
    return {0, base::Errorf("malformed %s: %d bytes, want 2", PacketName(type),
                            body.size())};
  }
  return {ReadUint16(body), {}};
}

base::Error DecodePingresp(std::string_view body) {
  if (!body.empty()) {
    return base::Errorf("malformed PINGRESP: %d bytes, want 0", body.size());
  }
  return {};
}

const char* PacketName(PacketType type) {
  switch (type) {
    case PacketType::kConnect:
      return "CONNECT";
    case PacketType::kConnack:
      return "CONNACK";
    case PacketType::kPublish:
      return "PUBLISH";
    case PacketType::kPuback:
      return "PUBACK";
    case PacketType::kPubrec:
      return "PUBREC";
    case PacketType::kPubrel:
      return "PUBREL";
    case PacketType::kPubcomp:
      return "PUBCOMP";
    case PacketType::kSubscribe:
      return "SUBSCRIBE";
    case PacketType::kSuback:
      return "SUBACK";
    case PacketType::kUnsubscribe:
      return "UNSUBSCRIBE";
    case PacketType::kUnsuback:
      return "UNSUBACK";
    case PacketType::kPingreq:
      return "PINGREQ";
    case PacketType::kPingresp:
      return "PINGRESP";
    case PacketType::kDisconnect:
      return "DISCONNECT";
  }
  return "reserved";
}

}  // namespace drivlet::mqtt
