// One established connection: reader, writer, keep-alive and dispatch.
#include "mqtt/link.h"

#include <utility>

#include <boost/asio/buffer.hpp>

#include "mqtt/texts.h"

namespace drivlet::mqtt {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// buffers without their first n bytes.
std::vector<net::const_buffer> Rest(std::vector<net::const_buffer> buffers,
                                    std::size_t n) {
  auto it = buffers.begin();
  while (it != buffers.end() && n >= it->size()) {
    n -= it->size();
    ++it;
  }
  buffers.erase(buffers.begin(), it);
  if (n > 0) buffers.front() += n;
  return buffers;
}

}  // namespace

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
  // A closing link writes nothing more: no queue of its can fill.
  if (closing) return false;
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
      if (s == PacketDecoder::Status::kFailed) {
        return Fail(NetworkError(kProtocolError));
      }
      if (s == PacketDecoder::Status::kNeedMore) {
        if (ReadNow()) continue;
        break;
      }
      keepAlive.Received(Now());
      if (packet.type == PacketType::kPublish && !host.MayDeliver()) {
        held = std::move(packet);
        keepAlive.Hold();
        return;
      }
    }
    if (!OnPacket(packet)) return Fail(NetworkError(kProtocolError));
  }
  if (dead || reading) return;
  reading = true;
  auto [space, size] = decoder->ReadSpace();
  transport->AsyncReadSome(
      net::buffer(space, size),
      [self = shared_from_this()](const error_code& ec, std::size_t n) {
        self->reading = false;
        if (self->dead) return;
        if (ec) return self->Fail(NetworkError(LinkCauseText(ec)));
        self->decoder->Commit(n);
        self->Drain();
      });
}

// The rest of a packet begun is on its way, most often there already (a
// large body after its header): it is read at once, without a round
// through the reactor. Between packets the reader goes back to the
// reactor, whose read tries the socket first anyway. False when nothing
// was read.
bool Link::ReadNow() {
  if (reading || !decoder->MidPacket()) return false;
  auto [space, size] = decoder->ReadSpace();
  error_code ec;
  std::size_t n = transport->ReadNow(net::buffer(space, size), ec);
  if (ec == net::error::would_block ||
      ec == net::error::operation_not_supported) {
    return false;
  }
  if (ec) {
    Fail(NetworkError(LinkCauseText(ec)));
    return false;
  }
  decoder->Commit(n);
  return true;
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
      // After DISCONNECT nothing is acknowledged: a QoS 2 message the
      // broker will send again is not delivered twice now.
      if (closing && view.value.qos == 2) return true;
      host.OnPublish(*this, view.value, packet.body.Shared());
      if (dead || closing) return true;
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

// Writes packets one after the other, each as far as the socket takes it
// at once; the rest of one it does not take goes through the reactor, and
// the next packet waits for it.
void Link::Write() {
  // A write that fails at once ends the link, whose host may drop it.
  auto self = shared_from_this();
  bool written = false;
  while (!dead && !writing && !closing) {
    if (!control.empty()) {
      current = std::move(control.front());
      control.pop_front();
    } else if (std::optional<OutPacket> p = outbound.Pop(id)) {
      current = std::move(p);
      if (current->taken) std::exchange(current->taken, nullptr)();
    } else {
      break;
    }
    writing = true;
    std::vector<net::const_buffer> buffers = current->Buffers();
    error_code ec;
    std::size_t n = transport->WriteNow(buffers, ec);
    if (!ec && n == net::buffer_size(buffers)) {
      if (!Finish(ec)) return;
      written = true;
      continue;
    }
    if (ec && ec != net::error::would_block &&
        ec != net::error::operation_not_supported) {
      Finish(ec);
      return;
    }
    transport->AsyncWrite(
        Rest(std::move(buffers), n),
        [self](const error_code& ec, std::size_t) { self->OnWritten(ec); });
    break;
  }
  if (written) ResumeIfRoom();
}

void Link::OnWritten(const error_code& ec) {
  if (!Finish(ec)) return;
  Write();
  ResumeIfRoom();
}

// Ends the write of current. False when the link has ended or is
// closing: nothing more is written.
bool Link::Finish(const error_code& ec) {
  writing = false;
  OutPacket done = std::move(*current);
  current.reset();
  if (dead || ec) {
    if (done.written) {
      done.written->Complete(ConnectionLostError(RequestKind::kPublish));
    }
    Fail(NetworkError(LinkCauseText(ec)));
    return false;
  }
  keepAlive.Sent(Now());
  if (done.disconnect) {
    // After DISCONNECT the broker may still have PUBLISHes on their way:
    // the reader goes on delivering them until the broker closes the
    // connection. DISCONNECT counts as written then (Close); Disconnect's
    // quiesce bounds the wait, and its stop closes the link.
    closing = true;
    goodbye = std::move(done.written);
    transport->AsyncGoodbye([self = shared_from_this()] {
      if (self->dead || !self->paused) return;
      self->paused = false;
      self->Drain();
    });
    return false;
  }
  if (done.written) done.written->Complete({});
  return true;
}

void Link::ArmKeepAlive() {
  if (settings.keepAlive.count() <= 0) return;
  timer.expires_after(settings.keepAliveCheck);
  timer.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->dead) return;
    switch (self->keepAlive.Check(self->Now())) {
      case KeepAlive::Action::kLost:
        return self->Fail(NetworkError(kPingTimeout));
      case KeepAlive::Action::kPing:
        self->Queue(OutPacket{EncodePingreq()});
        break;
      case KeepAlive::Action::kNone:
        break;
    }
    self->ArmKeepAlive();
  });
}

void Link::Fail(const base::Error& cause) {
  if (dead) return;
  std::vector<Token> unwritten = Close();
  host.OnLost(*this, std::move(unwritten), cause);
}

std::vector<Token> Link::Close() {
  dead = true;
  transport->Close();
  timer.cancel();
  if (goodbye) std::exchange(goodbye, std::nullopt)->Complete({});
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
