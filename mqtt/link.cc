// One established connection: reader, writer, keep-alive and dispatch.
#include "mqtt/link.h"

#include <utility>

#include <boost/asio/buffer.hpp>

#include "mqtt/texts.h"

namespace drivlet::mqtt {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

Link::Link(net::io_context& io, std::unique_ptr<Transport> transport,
           std::unique_ptr<PacketDecoder> decoder, Outbound& outbound,
           uint64_t id, LinkHost& host, const LinkSettings& settings)
    : id(id),
      transport(std::move(transport)),
      decoder(std::move(decoder)),
      outbound(outbound),
      host(host),
      settings(settings),
      timer(io),
      keepAlive(settings.keepAlive, settings.pingTimeout) {}

void Link::Start(std::vector<OutPacket> first) {
  for (auto& p : first) control.push_back(std::move(p));
  keepAlive.Start(Now());
  ArmKeepAlive();
  Write();
  Drain();
}

Clock::time_point Link::Now() const {
  return settings.now ? settings.now() : Clock::now();
}

bool Link::Paused() const {
  return control.size() >= settings.controlLength || !outbound.HasRoom();
}

// Frames what has been read, then reads more. Before each packet the
// reader looks for room: while the writer's queues are full it waits, so
// a broker that sends faster than it reads is held back through TCP. A
// PUBLISH the host may not take yet is held the same way (flow control).
void Link::Drain() {
  while (!dead) {
    if (Paused()) {
      paused = true;
      return;
    }
    Packet packet;
    if (held) {
      if (!host.MayDeliver()) return;
      keepAlive.Release(Now());
      packet = std::move(*held);
      held.reset();
    } else {
      PacketDecoder::Status s = decoder->Next(packet);
      if (s == PacketDecoder::Status::kFailed) return Fail();
      if (s == PacketDecoder::Status::kNeedMore) break;
      keepAlive.Received(Now());
      if (packet.type == PacketType::kPublish && !host.MayDeliver()) {
        held = std::move(packet);
        keepAlive.Hold();
        return;
      }
    }
    if (!OnPacket(packet)) return Fail();
  }
  if (dead || reading) return;
  reading = true;
  auto [space, size] = decoder->ReadSpace();
  transport->AsyncReadSome(
      net::buffer(space, size),
      [self = shared_from_this()](const error_code& ec, std::size_t n) {
        self->reading = false;
        if (self->dead) return;
        if (ec) return self->Fail();
        self->decoder->Commit(n);
        self->Drain();
      });
}

void Link::ResumeDelivery() {
  if (held && !paused && !dead) Drain();
}

void Link::ResumeIfRoom() {
  if (!paused || dead || Paused()) return;
  paused = false;
  Drain();
}

// False when the packet breaks the protocol.
bool Link::OnPacket(const Packet& packet) {
  switch (packet.type) {
    case PacketType::kPublish: {
      base::Result<PublishView> view = DecodePublish(packet.flags, packet.body);
      if (view.err) return false;
      host.OnPublish(*this, view.value, packet.body.Shared());
      if (dead) return true;
      if (view.value.qos == 1) {
        Queue(OutPacket{EncodeAck(PacketType::kPuback, view.value.id)});
      } else if (view.value.qos == 2) {
        Queue(OutPacket{EncodeAck(PacketType::kPubrec, view.value.id)});
      }
      return true;
    }
    case PacketType::kPuback:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback: {
      base::Result<uint16_t> ack = DecodeAck(packet.type, packet.body);
      if (ack.err) return false;
      host.OnAck(packet.type, ack.value);
      return true;
    }
    case PacketType::kPubrec:
    case PacketType::kPubrel: {
      // The next step of a QoS 2 exchange: PUBREC is answered by PUBREL,
      // PUBREL by PUBCOMP.
      base::Result<uint16_t> ack = DecodeAck(packet.type, packet.body);
      if (ack.err) return false;
      Queue(OutPacket{EncodeAck(packet.type == PacketType::kPubrec
                                    ? PacketType::kPubrel
                                    : PacketType::kPubcomp,
                                ack.value)});
      return true;
    }
    case PacketType::kSuback: {
      base::Result<Suback> suback = DecodeSuback(packet.body);
      if (suback.err) return false;
      host.OnSuback(suback.value);
      return true;
    }
    case PacketType::kPingresp:
      if (DecodePingresp(packet.body)) return false;
      keepAlive.Pong();
      return true;
    default:
      // CONNECT, a second CONNACK, SUBSCRIBE, UNSUBSCRIBE, PINGREQ or
      // DISCONNECT: not something a broker sends to a client.
      return false;
  }
}

void Link::Queue(OutPacket p) {
  control.push_back(std::move(p));
  Write();
}

void Link::Write() {
  if (dead || writing || closing) return;
  if (!control.empty()) {
    current = std::move(control.front());
    control.pop_front();
  } else if (std::optional<OutPacket> p = outbound.Pop(id)) {
    current = std::move(p);
    if (current->taken) std::exchange(current->taken, nullptr)();
  } else {
    return;
  }
  writing = true;
  transport->AsyncWrite(
      current->Buffers(),
      [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->OnWritten(ec);
      });
}

void Link::OnWritten(const error_code& ec) {
  writing = false;
  OutPacket done = std::move(*current);
  current.reset();
  if (dead || ec) {
    if (done.written) {
      done.written->Complete(ConnectionLostError(RequestKind::kPublish));
    }
    return Fail();
  }
  keepAlive.Sent(Now());
  if (done.disconnect) {
    // DISCONNECT counts as written once the transport has said goodbye;
    // Disconnect's quiesce bounds the wait for both.
    closing = true;
    transport->AsyncGoodbye([self = shared_from_this(), w = done.written] {
      if (w) w->Complete({});
      self->Fail();
    });
    return;
  }
  if (done.written) done.written->Complete({});
  Write();
  ResumeIfRoom();
}

void Link::ArmKeepAlive() {
  if (settings.keepAlive.count() <= 0) return;
  timer.expires_after(settings.keepAliveCheck);
  timer.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->dead) return;
    switch (self->keepAlive.Check(self->Now())) {
      case KeepAlive::Action::kLost:
        return self->Fail();
      case KeepAlive::Action::kPing:
        self->Queue(OutPacket{EncodePingreq()});
        break;
      case KeepAlive::Action::kNone:
        break;
    }
    self->ArmKeepAlive();
  });
}

void Link::Fail() {
  if (dead) return;
  std::vector<Token> unwritten = Close();
  host.OnLost(*this, std::move(unwritten));
}

std::vector<Token> Link::Close() {
  dead = true;
  transport->Close();
  timer.cancel();
  std::vector<Token> unwritten;
  // A write in progress may never report back: a disconnect stops the
  // network thread right after this.
  if (current && current->written) unwritten.push_back(*current->written);
  for (auto& p : control) {
    if (p.written) unwritten.push_back(*p.written);
  }
  control.clear();
  return unwritten;
}

}  // namespace drivlet::mqtt
