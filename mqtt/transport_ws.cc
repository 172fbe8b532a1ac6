// Websocket transports (ws, and wss over TLS): an HTTP upgrade with the
// subprotocol "mqtt", then one binary frame per write.
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "mqtt/transport_impl.h"

namespace drivlet::mqtt::detail {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

template <class Next>
class WsTransport : public Transport {
 public:
  template <class... Args>
  explicit WsTransport(std::shared_ptr<void> keep, Args&&... args)
      : keep(std::move(keep)), ws(std::forward<Args>(args)...) {
    ws.binary(true);
    // A packet goes out as one frame, never split into continuations.
    ws.auto_fragment(false);
    // Packet sizes are bounded by the session's decoder, which reads the
    // stream incrementally; frames carry no meaning of their own.
    ws.read_message_max(0);
    ws.set_option(
        websocket::stream_base::decorator([](websocket::request_type& req) {
          req.set(beast::http::field::sec_websocket_protocol, "mqtt");
        }));
  }

  void AsyncReadSome(net::mutable_buffer buffer, Handler handler) override {
    ws.async_read_some(buffer, std::move(handler));
  }
  void AsyncWrite(std::vector<net::const_buffer> buffers,
                  Handler handler) override {
    // Only one write is outstanding, so the sequence can live here.
    writeBuffers = std::move(buffers);
    ws.async_write(writeBuffers, std::move(handler));
  }
  void Close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }
  // Without a Close frame brokers log every disconnect as an abnormal
  // closure.
  void AsyncGoodbye(std::function<void()> done) override {
    ws.async_close(
        websocket::close_code::normal,
        [done = std::move(done)](const boost::system::error_code&) { done(); });
  }

  std::shared_ptr<void> keep;  // declared first: outlives ws
  websocket::stream<Next> ws;
  std::vector<net::const_buffer> writeBuffers;
};

base::Error UpgradeCauseOf(const boost::system::error_code& ec,
                           const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
    return base::Errorf("websocket: upgrade declined: %d %s", res.result_int(),
                        std::string(res.reason()));
  }
  return base::Errorf("websocket: %v", CauseOf(ec));
}

template <class Next>
void Upgrade(std::unique_ptr<WsTransport<Next>> t, const WsTarget& target,
             TransportHandler handler) {
  auto res = std::make_unique<websocket::response_type>();
  WsTransport<Next>* raw = t.get();
  websocket::response_type& resRef = *res;
  raw->ws.async_handshake(
      resRef, target.hostHeader, target.target,
      [t = std::move(t), res = std::move(res), handler = std::move(handler)](
          const boost::system::error_code& ec) mutable {
        if (ec) return handler(UpgradeCauseOf(ec, *res), nullptr);
        handler({}, std::move(t));
      });
}

}  // namespace

void AsyncWsOpen(tcp::socket socket, const WsTarget& target, AbortHook& abort,
                 TransportHandler handler) {
  if (!target.secure) {
    auto t =
        std::make_unique<WsTransport<tcp::socket>>(nullptr, std::move(socket));
    WsTransport<tcp::socket>* raw = t.get();
    abort = [raw] { raw->Close(); };
    return Upgrade(std::move(t), target, std::move(handler));
  }

  auto [ctx, err] = NewTlsClientContext();
  if (err) {
    return net::post(
        socket.get_executor(),
        [handler = std::move(handler), err = err] { handler(err, nullptr); });
  }
  using Tls = ssl::stream<tcp::socket>;
  auto t = std::make_unique<WsTransport<Tls>>(ctx, std::move(socket), *ctx);
  err = PrepareTlsClient(t->ws.next_layer().native_handle(), target.host);
  if (err) {
    return net::post(
        t->ws.get_executor(),
        [handler = std::move(handler), err = err] { handler(err, nullptr); });
  }
  WsTransport<Tls>* raw = t.get();
  abort = [raw] { raw->Close(); };
  raw->ws.next_layer().async_handshake(
      ssl::stream_base::client,
      [t = std::move(t), target, handler = std::move(handler)](
          const boost::system::error_code& ec) mutable {
        if (ec) {
          return handler(TlsCauseOf(t->ws.next_layer().native_handle(), ec),
                         nullptr);
        }
        Upgrade(std::move(t), target, std::move(handler));
      });
}

}  // namespace drivlet::mqtt::detail
