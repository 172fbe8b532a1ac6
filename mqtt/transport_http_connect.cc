// The HTTP CONNECT step of the websocket transports, run on a socket
// already connected to the HTTP proxy.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include "mqtt/proxy_reply.h"
#include "mqtt/transport_impl.h"

namespace drivlet::mqtt::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Opens a tunnel through an HTTP proxy: sends one CONNECT request, with Basic credentials if the
// proxy has them, then reads until the answer is complete. The handler gets an empty error on
// success, or a cause prefixed with "http proxy: ". A shared HttpConnect object carries the
// request, buffers and handler from one asynchronous step to the next.
std::string Base64(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned casts a byte above 127 could be sign-extended and spoil the
    // neighbouring bits.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 |
                 (unsigned char)in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and two pads: "a" becomes "YQ==".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left over give three characters and one pad: "ab" becomes "YWI=".
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

struct HttpConnect : std::enable_shared_from_this<HttpConnect> {
  explicit HttpConnect(tcp::socket& socket) : socket(socket) {}

  tcp::socket& socket;  // the caller's; lives until the handler has run
  // Kept here because async_write does not copy the message, which must live until the write ends.
  http::request<http::empty_body> req;
  std::string answer;  // received so far
  char chunk[1024];
  StepHandler handler;

  // Reads until the answer's header has ended. Reading in chunks may take
  // bytes past the header; the answer's reading reports those.
  void ReadAnswer() {
    // The captured pointer keeps this object, and the chunk being filled, alive during the read.
    auto self = shared_from_this();
    socket.async_read_some(
        net::buffer(chunk),
        [self](const boost::system::error_code& ec, std::size_t n) {
          if (ec == net::error::eof) {
            return self->handler(
                base::NewError("http proxy: connection closed by proxy"));
          }
          if (ec) {
            return self->handler(base::Errorf("http proxy: %v", CauseOf(ec)));
          }
          // The header may arrive in pieces, so the whole text so far is examined again after each
          // read.
          self->answer.append(self->chunk, n);
          ReplyProgress p = ReadHttpConnectAnswer(self->answer);
          if (!p.complete) return self->ReadAnswer();
          if (p.err) {
            return self->handler(base::Errorf("http proxy: %v", p.err));
          }
          self->handler({});
        });
  }
};

}  // namespace

void AsyncHttpConnect(tcp::socket& socket, const ProxyServer& proxy,
                      const std::string& host, const std::string& port,
                      StepHandler handler) {
  auto c = std::make_shared<HttpConnect>(socket);
  c->handler = std::move(handler);
  // An IPv6 address is bracketed to keep its colons apart from the port's: "::1" and "443" give
  // "[::1]:443".
  std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
      port;
  c->req.method(http::verb::connect);
  c->req.target(authority);
  c->req.version(11);
  c->req.set(http::field::host, authority);
  if (proxy.hasAuth) {
    c->req.set(http::field::proxy_authorization,
               "Basic " + Base64(proxy.user + ":" + proxy.password));
  }
  // proxy, host and port have been copied into the request by now, so only socket must outlive
  // this call.
  http::async_write(
      socket, c->req, [c](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
          return c->handler(base::Errorf("http proxy: %v", CauseOf(ec)));
        }
        c->ReadAnswer();
      });
}

}  // namespace drivlet::mqtt::detail
