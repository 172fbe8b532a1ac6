// Hand-encoded MQTT 3.1.1 packets for the test peers: the few encoders and
// parsers the fake broker, the raw client and test assertions need.
// Independent of the project's mqtt library on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace drivlet::test {

using Bytes = std::vector<uint8_t>;

// Control packet types (the high nibble of the first byte).
enum PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// "CONNECT", "SUBACK", ...; "type<N>" for 0 and 15.
std::string PacketTypeName(uint8_t type);

// The variable-length remaining-length field for n (n < 268435456).
Bytes EncodeRemainingLength(size_t n);

// Outcome of looking for one whole packet at the front of a buffer.
struct Frame {
  enum Kind { kIncomplete, kComplete, kMalformed } kind = kIncomplete;
  size_t size = 0;  // bytes of the whole packet when kComplete
};
// Frames the packet at the start of data by its fixed header; kMalformed
// for a remaining length of more than four bytes.
Frame FramePacket(const uint8_t* data, size_t size);

// Whole packets, fixed header included.
Bytes EncodePublish(std::string_view topic, std::string_view payload,
                    uint8_t qos = 0, bool retain = false, uint16_t packetId = 0,
                    bool dup = false);
Bytes EncodeConnack(uint8_t code, bool sessionPresent = false);
Bytes EncodeSuback(uint16_t packetId, const std::vector<uint8_t>& codes);
Bytes EncodeUnsuback(uint16_t packetId);
Bytes EncodePuback(uint16_t packetId);
Bytes EncodePingreq();
Bytes EncodePingresp();
Bytes EncodeDisconnect();

struct ConnectOptions {
  std::string clientId;
  std::optional<std::string> userName;
  std::optional<std::string> password;
  uint16_t keepAlive = 30;
  bool cleanSession = true;
  std::string protocolName = "MQTT";
  uint8_t level = 4;
};
Bytes EncodeConnect(const ConnectOptions& options);
// One filter per SUBSCRIBE.
Bytes EncodeSubscribe(uint16_t packetId, std::string_view filter,
                      uint8_t qos = 0);
Bytes EncodeUnsubscribe(uint16_t packetId,
                        const std::vector<std::string>& topics);

// The fields of a CONNECT, as sent, for assertions.
struct ConnectFields {
  std::string protocolName;
  uint8_t level = 0;
  uint8_t flags = 0;  // the connect flags byte as sent
  uint16_t keepAlive = 0;
  std::string clientId;
  std::optional<std::string> willTopic;
  std::optional<std::string> willMessage;
  std::optional<std::string> userName;
  std::optional<std::string> password;

  bool CleanSession() const { return flags & 0x02; }
  bool UserNameFlag() const { return flags & 0x80; }
  bool PasswordFlag() const { return flags & 0x40; }
};
struct PublishFields {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packetId = 0;  // only for QoS 1 and 2
};
struct SubscribeFields {
  uint16_t packetId = 0;
  std::vector<std::pair<std::string, uint8_t>> filters;  // filter, QoS
};
struct UnsubscribeFields {
  uint16_t packetId = 0;
  std::vector<std::string> topics;
};
struct ConnackFields {
  bool sessionPresent = false;
  uint8_t code = 0;
};
struct SubackFields {
  uint16_t packetId = 0;
  std::vector<uint8_t> codes;
};

// Parsers of whole packets (fixed header included). Each fails with a text
// naming what is wrong if the type, a flag or a length does not fit.
base::Result<ConnectFields> ParseConnect(const Bytes& packet);
base::Result<PublishFields> ParsePublish(const Bytes& packet);
base::Result<SubscribeFields> ParseSubscribe(const Bytes& packet);
base::Result<UnsubscribeFields> ParseUnsubscribe(const Bytes& packet);
base::Result<ConnackFields> ParseConnack(const Bytes& packet);
base::Result<SubackFields> ParseSuback(const Bytes& packet);

// "20 02 00 00": bytes in hex for assertion messages.
std::string Hex(const Bytes& bytes);

}  // namespace drivlet::test
