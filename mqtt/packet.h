// MQTT 3.1.1 packets: pure encode/decode, one pair per packet type the
// client sends or receives, and the fixed-header decoder. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace drivlet::mqtt {

enum class PacketType : uint8_t {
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

// The fields of a CONNECT. The views must live until EncodeConnect returns.
struct ConnectFields {
  std::string_view protocolName = "MQTT";  // "MQIsdp" for MQTT 3.1
  uint8_t level = 4;                       // 3 for MQTT 3.1
  bool cleanSession = true;
  uint16_t keepAliveSeconds = 30;
  std::string_view clientId;
  bool hasUser = false;
  std::string_view user;
  bool hasPassword = false;
  std::string_view password;
};

// The longest string a packet can carry (its length prefix is two bytes).
// The encoders below take only strings of at most this size; callers check.
constexpr std::size_t kMaxStringLength = 65535;

// Appends the variable-length remaining-length encoding of n (n must be
// below 268435456, the largest value four bytes can hold).
void AppendRemainingLength(std::string& out, std::size_t n);

// The largest remaining length a packet can have.
constexpr std::size_t kMaxRemainingLength = 268435455;
// The remaining lengths of a PUBLISH and an UNSUBSCRIBE, for checking them
// against kMaxRemainingLength before encoding.
std::size_t PublishRemainingLength(std::string_view topic, uint8_t qos,
                                   std::size_t payloadSize);
std::size_t UnsubscribeRemainingLength(const std::vector<std::string>& topics);

std::string EncodeConnect(const ConnectFields& fields);
// A SUBSCRIBE with one filter.
std::string EncodeSubscribe(uint16_t id, std::string_view filter, uint8_t qos);
// An UNSUBSCRIBE with every topic, in order.
std::string EncodeUnsubscribe(uint16_t id,
                              const std::vector<std::string>& topics);
// Fixed and variable header of a PUBLISH whose payload of payloadSize bytes
// is written right after it (id is left out for QoS 0).
std::string EncodePublishHeader(std::string_view topic, uint8_t qos,
                                bool retained, bool duplicate, uint16_t id,
                                std::size_t payloadSize);
// PUBACK, PUBREC, PUBREL or PUBCOMP for id.
std::string EncodeAck(PacketType type, uint16_t id);
std::string EncodePingreq();
std::string EncodeDisconnect();

// The first byte and remaining length of a packet.
struct FixedHeader {
  PacketType type = PacketType::kConnect;
  uint8_t flags = 0;  // the low four bits of the first byte
  std::size_t remainingLength = 0;
  std::size_t size = 0;  // bytes taken by the fixed header (2..5)
};

// The outcome of ParseFixedHeader: complete (header set), incomplete (more
// bytes are needed), or failed (err set: the stream cannot be trusted).
struct FixedHeaderParse {
  bool complete = false;
  FixedHeader header;
  base::Error err;
};

// Parses the fixed header at the start of in, which holds the bytes read so
// far. Fails on a reserved packet type, flags the type does not allow, a
// remaining length over four bytes, or one over maxPacketSize.
FixedHeaderParse ParseFixedHeader(std::string_view in,
                                  std::size_t maxPacketSize);

// A byte buffer that grows without initialising its new bytes. A received
// body is about to be overwritten by the socket read, so filling it first
// would cost one more pass over every frame.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view from);
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;

  // Keeps the first min(n, size()) bytes; bytes past them are unset.
  void Resize(std::size_t n);

  char* data() { return bytes.get(); }
  const char* data() const { return bytes.get(); }
  std::size_t size() const { return used; }
  std::size_t Capacity() const { return capacity; }
  bool empty() const { return used == 0; }
  operator std::string_view() const { return {bytes.get(), used}; }

 private:
  std::unique_ptr<char[]> bytes;
  std::size_t used = 0;
  std::size_t capacity = 0;
};

// A received packet's body, in a buffer that may outlive the packet: a
// handler that keeps Shared() keeps the bytes.
class Body {
 public:
  Body() = default;
  explicit Body(std::shared_ptr<Bytes> bytes) : bytes(std::move(bytes)) {}

  operator std::string_view() const {
    return bytes ? std::string_view(*bytes) : std::string_view();
  }
  std::size_t size() const { return bytes ? bytes->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::shared_ptr<Bytes>& Shared() const { return bytes; }

 private:
  std::shared_ptr<Bytes> bytes;
};

// One whole packet as read from the network.
struct Packet {
  PacketType type = PacketType::kConnect;
  uint8_t flags = 0;
  Body body;  // the remainingLength bytes after the fixed header
};

// Splits a byte stream into packets, incrementally. A body that does not
// fit in what was read so far is read straight into its own buffer, so a
// large PUBLISH is copied once (socket to body). The buffer of the last
// body is reused for the next one unless someone still holds it, so the
// common case allocates nothing per packet; a body larger than a few MiB
// is never kept for that, so one huge packet pins no memory once its
// holders let go. Not thread-safe.
class PacketDecoder {
 public:
  explicit PacketDecoder(std::size_t maxPacketSize);

  // Where the next read should put its bytes; never empty. Valid until the
  // next call of any other method.
  std::pair<char*, std::size_t> ReadSpace();
  // Records that n bytes were read into ReadSpace().
  void Commit(std::size_t n);
  // Copies bytes in, as if read (tests, fuzzing).
  void Feed(std::string_view bytes);

  enum class Status { kNeedMore, kPacket, kFailed };
  // Takes the next whole packet into out. kFailed (with Error()) is final:
  // after a bad header nothing that follows can be framed.
  Status Next(Packet& out);
  const base::Error& Error() const { return err; }
  // Whether a packet has begun and its other bytes are still to come.
  bool MidPacket() const { return inBody || end > begin; }

 private:
  std::size_t maxPacketSize;
  std::vector<char> chunk;  // bytes not yet framed: [begin, end)
  std::size_t begin = 0;
  std::size_t end = 0;
  bool inBody = false;       // chunk is empty while a body is being filled
  bool headerFirst = false;  // the last packet was larger than chunk
  // A buffer for the next body: spare if nobody else holds it.
  std::shared_ptr<Bytes> FreshBody();

  FixedHeader header;
  std::shared_ptr<Bytes> body;   // being filled while inBody
  std::shared_ptr<Bytes> spare;  // the last body handed out
  std::size_t have = 0;          // body bytes read so far
  std::optional<Packet> ready;   // a body completed by Commit
  base::Error err;
};

struct Connack {
  bool sessionPresent = false;
  uint8_t returnCode = 0;
};

// A received PUBLISH; the views point into the packet's body.
struct PublishView {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
  uint16_t id = 0;  // 0 for QoS 0
};

struct Suback {
  uint16_t id = 0;
  std::vector<uint8_t> returnCodes;
};

// Decoders of a packet's body (the remainingLength bytes after the fixed
// header). They fail with a text naming the packet and the fault.
base::Result<Connack> DecodeConnack(std::string_view body);
base::Result<PublishView> DecodePublish(uint8_t flags, std::string_view body);
base::Result<Suback> DecodeSuback(std::string_view body);
// The packet identifier of a PUBACK, PUBREC, PUBREL, PUBCOMP or UNSUBACK.
base::Result<uint16_t> DecodeAck(PacketType type, std::string_view body);
base::Error DecodePingresp(std::string_view body);

// The packet's name as the standard spells it ("CONNACK").
const char* PacketName(PacketType type);

}  // namespace drivlet::mqtt
