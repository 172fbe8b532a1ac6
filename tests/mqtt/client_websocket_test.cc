// The bus client over a websocket, against a websocket server of the
// test's own: the frames it sends, and how it says goodbye (DISCONNECT,
// then a Close frame with the normal code). The server side refuses
// unmasked client frames, so each frame read was masked.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "tests/mqtt/token_text.h"
#include "tests/testing/net.h"

namespace drivlet::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// What the server read from its one client, in order.
struct Seen {
  std::string subprotocol;  // asked for in the upgrade
  std::string first;        // the first binary frame (CONNECT)
  std::string second;       // the next one (DISCONNECT)
  int closeCode = -1;       // of the Close frame after it; -1: none
  std::string error;        // the first step that failed, if any
};

// Accepts one websocket client, answers its CONNECT with a CONNACK, then
// reads until the client closes. Every read is bounded by a socket
// time-out.
Seen ServeOne(tcp::acceptor& acceptor) {
  Seen seen;
  boost::system::error_code ec;
  tcp::socket socket(acceptor.get_executor());
  acceptor.accept(socket, ec);
  if (ec) return seen.error = "accept: " + ec.message(), seen;
  timeval bound{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound,
             sizeof bound);
  websocket::stream<tcp::socket> ws(std::move(socket));
  websocket::request_type request;
  ws.set_option(
      websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(beast::http::field::sec_websocket_protocol, "mqtt");
      }));
  beast::flat_buffer buffer;
  // The upgrade request is read first, to see what it asked for.
  beast::http::read(ws.next_layer(), buffer, request, ec);
  if (ec) return seen.error = "upgrade request: " + ec.message(), seen;
  seen.subprotocol =
      std::string(request[beast::http::field::sec_websocket_protocol]);
  ws.accept(request, ec);
  if (ec) return seen.error = "accept upgrade: " + ec.message(), seen;
  auto read = [&](std::string& into, const char* step) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) {
      seen.error = std::string(step) + ": " + ec.message();
      return false;
    }
    into = beast::buffers_to_string(buffer.data());
    return true;
  };
  if (!read(seen.first, "CONNECT frame")) return seen;
  ws.binary(true);
  const char connack[] = {0x20, 0x02, 0x00, 0x00};
  ws.write(net::buffer(connack, sizeof connack), ec);
  if (ec) return seen.error = "CONNACK: " + ec.message(), seen;
  if (!read(seen.second, "DISCONNECT frame")) return seen;
  std::string more;
  if (read(more, "Close frame")) {
    seen.error = "a frame after DISCONNECT that is not Close";
  } else if (ec == websocket::error::closed) {
    seen.error.clear();
    seen.closeCode = ws.reason().code;
  }
  return seen;
}

TEST(WebsocketClientTest, DisconnectSendsDisconnectThenANormalClose) {
  net::io_context io;
  tcp::acceptor acceptor(io,
                         tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  auto server =
      std::async(std::launch::async, [&] { return ServeOne(acceptor); });

  mqtt::ClientOptions o;
  o.broker = "ws://127.0.0.1:" + std::to_string(port) + "/mqtt";
  o.clientId = "h2-ws";
  o.connectTimeout = std::chrono::seconds(5);
  mqtt::Client client(o);
  ASSERT_EQ(Text(client.Connect()), "");
  client.Disconnect(5000);

  ASSERT_EQ(server.wait_for(kDefaultWait), std::future_status::ready);
  Seen seen = server.get();
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.subprotocol, "mqtt");
  EXPECT_EQ(seen.first.substr(0, 1), "\x10");  // CONNECT
  EXPECT_EQ(seen.second, std::string("\xe0\x00", 2));
  EXPECT_EQ(seen.closeCode, 1000);  // normal closure
}

}  // namespace
}  // namespace drivlet::test
