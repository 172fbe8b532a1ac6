// The MQTT packet decoder fed a byte stream. The stream is framed twice,
// once fed whole and once read in pieces through ReadSpace/Commit as the
// socket reader does; both must give the same packets and the same end.
// Every packet is then handed to its body decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/packet.h"

namespace {

using drivlet::mqtt::Packet;
using drivlet::mqtt::PacketDecoder;
using drivlet::mqtt::PacketType;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "packet decoder: %s\n", what);
  std::abort();
}

struct Outcome {
  std::vector<Packet> packets;
  bool failed = false;
  std::string error;
};

// Takes every packet ready now; false once the decoder has failed.
bool Drain(PacketDecoder& d, Outcome& o) {
  for (;;) {
    Packet p;
    switch (d.Next(p)) {
      case PacketDecoder::Status::kNeedMore:
        return true;
      case PacketDecoder::Status::kPacket:
        o.packets.push_back(std::move(p));
        break;
      case PacketDecoder::Status::kFailed:
        o.failed = true;
        o.error = d.Error().Text();
        if (o.error.empty()) Fail("failed without an error text");
        return false;
    }
  }
}

void DecodeBody(const Packet& p) {
  std::string_view body = p.body;
  switch (p.type) {
    case PacketType::kConnack:
      (void)drivlet::mqtt::DecodeConnack(body);
      break;
    case PacketType::kPublish: {
      auto [pub, err] = drivlet::mqtt::DecodePublish(p.flags, body);
      if (err) break;
      auto inside = [&](std::string_view v) {
        return v.empty() || (v.data() >= body.data() &&
                             v.data() + v.size() <= body.data() + body.size());
      };
      if (!inside(pub.topic) || !inside(pub.payload)) {
        Fail("publish views point outside the body");
      }
      if (pub.qos > 2) Fail("publish QoS above 2");
      if (pub.qos == 0 && pub.id != 0) Fail("QoS 0 publish with an id");
      break;
    }
    case PacketType::kSuback:
      (void)drivlet::mqtt::DecodeSuback(body);
      break;
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback:
      (void)drivlet::mqtt::DecodeAck(p.type, body);
      break;
    case PacketType::kPingresp:
      (void)drivlet::mqtt::DecodePingresp(body);
      break;
    default:
      break;
  }
  (void)drivlet::mqtt::PacketName(p.type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the maximum packet size (small ones reach the
  // oversize check), the second the read sizes of the piecewise pass.
  const size_t maxSize = data[0] < 128 ? 8 + data[0] * 3 : 1 << 20;
  uint32_t seed = data[1] | 1u;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  Outcome whole;
  {
    PacketDecoder d(maxSize);
    d.Feed(stream);
    Drain(d, whole);
  }

  Outcome pieces;
  {
    PacketDecoder d(maxSize);
    size_t pos = 0;
    bool ok = true;
    while (ok && pos < stream.size()) {
      auto [space, n] = d.ReadSpace();
      if (space == nullptr || n == 0) Fail("empty read space");
      seed = seed * 1103515245u + 12345u;
      size_t want = 1 + (seed >> 16) % 37;
      size_t k = std::min({n, want, stream.size() - pos});
      std::memcpy(space, stream.data() + pos, k);
      d.Commit(k);
      pos += k;
      ok = Drain(d, pieces);
    }
  }

  if (whole.failed != pieces.failed) Fail("pieces and whole end differently");
  if (whole.error != pieces.error) Fail("pieces and whole fail differently");
  if (whole.packets.size() != pieces.packets.size()) {
    Fail("pieces and whole give different packet counts");
  }
  for (size_t i = 0; i < whole.packets.size(); ++i) {
    const Packet& a = whole.packets[i];
    const Packet& b = pieces.packets[i];
    if (a.type != b.type || a.flags != b.flags ||
        std::string_view(a.body) != std::string_view(b.body)) {
      Fail("pieces and whole give different packets");
    }
    if (a.body.size() > maxSize) Fail("packet over the maximum");
    DecodeBody(a);
  }

  auto h = drivlet::mqtt::ParseFixedHeader(stream, maxSize);
  if (h.complete && (h.header.size < 2 || h.header.size > 5)) {
    Fail("fixed header size out of range");
  }
  return 0;
}
