// One connection attempt, with its one fallback to MQTT 3.1.
#include "mqtt/attempt.h"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "mqtt/texts.h"

namespace drivlet::mqtt {

namespace net = boost::asio;
using boost::system::error_code;

// One CONNECT on one network connection. The handshake ends once, when
// the CONNACK has been judged and the CONNECT's write has reported back
// (the link's writer must not start while that write is outstanding), or
// at the first failure or the time-out.
struct Attempt::Try {
  Try(net::io_context& io, uint8_t level) : level(level), timer(io) {}
  uint8_t level;
  net::steady_timer timer;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<PacketDecoder> decoder;
  std::string connect;
  bool ended = false;
  bool written = false;
  bool answered = false;
};

std::shared_ptr<Attempt> Attempt::Start(net::io_context& io,
                                        const AttemptSettings& settings,
                                        uint8_t keptLevel,
                                        AttemptHandler done) {
  auto a = std::make_shared<Attempt>(io, settings, keptLevel, std::move(done));
  a->Dial(keptLevel != 0 ? keptLevel : kMqtt311);
  return a;
}

Attempt::Attempt(net::io_context& io, const AttemptSettings& settings,
                 uint8_t keptLevel, AttemptHandler done)
    : io(io), settings(settings), keptLevel(keptLevel), done(std::move(done)) {}

void Attempt::Cancel() {
  cancelled = true;
  done = nullptr;
  if (current && !current->ended) {
    current->ended = true;
    current->timer.cancel();
    if (current->transport) current->transport->Close();
  }
}

void Attempt::Dial(uint8_t level) {
  auto t = std::make_shared<Try>(io, level);
  current = t;
  DialOptions dial;
  dial.connectTimeout = settings.connectTimeout;
  AsyncDial(io, settings.uri, dial,
            [self = shared_from_this(), t](base::Error cause,
                                           std::unique_ptr<Transport> tr) {
              if (self->cancelled) {
                if (tr) tr->Close();
                return;
              }
              if (cause) {
                t->ended = true;
                AttemptHandler done = std::move(self->done);
                return done(NetworkError(cause.Text()), Connection{});
              }
              t->transport = std::move(tr);
              self->Handshake(t);
            });
}

void Attempt::Handshake(const std::shared_ptr<Try>& t) {
  ConnectFields fields;
  if (t->level == kMqtt31) fields.protocolName = "MQIsdp";
  fields.level = t->level;
  fields.cleanSession = settings.cleanSession;
  fields.keepAliveSeconds = static_cast<uint16_t>(
      std::min<long long>(settings.keepAlive.count(), 65535));
  fields.clientId = settings.clientId;
  fields.hasUser = !settings.user.empty();
  fields.user = settings.user;
  fields.hasPassword = !settings.user.empty() && !settings.password.empty();
  fields.password = settings.password;
  t->connect = EncodeConnect(fields);
  t->decoder = std::make_unique<PacketDecoder>(settings.maxPacketSize);

  auto self = shared_from_this();
  t->timer.expires_after(settings.connectTimeout);
  t->timer.async_wait([self, t](const error_code& ec) {
    if (ec || t->ended) return;
    self->Finish(t, NetworkError(kNoConnack));
  });
  t->transport->AsyncWrite(
      {net::buffer(t->connect)}, [self, t](const error_code& ec, std::size_t) {
        t->written = true;
        if (t->ended) return;
        if (ec) return self->Finish(t, NetworkError(LinkCauseText(ec)));
        if (t->answered) self->Finish(t, {});
      });
  ReadConnack(t, true);
}

void Attempt::ReadConnack(const std::shared_ptr<Try>& t, bool first) {
  auto [space, size] = t->decoder->ReadSpace();
  char* start = space;
  t->transport->AsyncReadSome(
      net::buffer(space, size), [self = shared_from_this(), t, first, start](
                                    const error_code& ec, std::size_t n) {
        if (t->ended) return;
        if (ec) return self->Finish(t, NetworkError(LinkCauseText(ec)));
        // Judge the first packet by its type at once: a server that
        // speaks something else need not send a whole packet.
        if (first && static_cast<uint8_t>(start[0]) >> 4 !=
                         static_cast<uint8_t>(PacketType::kConnack)) {
          return self->Finish(t, NetworkError(kNonConnack));
        }
        t->decoder->Commit(n);
        Packet packet;
        switch (t->decoder->Next(packet)) {
          case PacketDecoder::Status::kNeedMore:
            return self->ReadConnack(t, false);
          case PacketDecoder::Status::kFailed:
            return self->Finish(t, NetworkError(t->decoder->Error().Text()));
          case PacketDecoder::Status::kPacket:
            break;
        }
        base::Result<Connack> connack = DecodeConnack(packet.body);
        if (connack.err) {
          return self->Finish(t, NetworkError(connack.err.Text()));
        }
        if (connack.value.returnCode != 0) {
          return self->Finish(t, RefusalError(connack.value.returnCode));
        }
        t->answered = true;
        if (t->written) self->Finish(t, {});
      });
}

void Attempt::Finish(const std::shared_ptr<Try>& t, base::Error err) {
  if (t->ended || cancelled) return;
  t->ended = true;
  t->timer.cancel();
  if (!err) {
    AttemptHandler d = std::move(done);
    return d({}, Connection{std::move(t->transport), std::move(t->decoder),
                            t->level});
  }
  t->transport->Close();
  // A refused MQTT 3.1.1 is tried once more as MQTT 3.1, over a new
  // connection, unless a level has worked before.
  if (t->level == kMqtt311 && keptLevel == 0) return Dial(kMqtt31);
  AttemptHandler d = std::move(done);
  d(std::move(err), Connection{});
}

}  // namespace drivlet::mqtt
