// The HTTP CONNECT step of the websocket transports, run on a socket
// already connected to the HTTP proxy.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "mqtt/transport_impl.h"

namespace drivlet::mqtt::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string Base64(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 |
                 (unsigned char)in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

struct HttpConnect {
  http::request<http::empty_body> req;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
};

}  // namespace

void AsyncHttpConnect(tcp::socket& socket, const ProxyServer& proxy,
                      const std::string& host, const std::string& port,
                      StepHandler handler) {
  auto c = std::make_shared<HttpConnect>();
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
  // A CONNECT answer has no body, whatever its headers say.
  c->parser.skip(true);
  http::async_write(
      socket, c->req,
      [c, &socket, handler = std::move(handler)](
          const boost::system::error_code& ec, std::size_t) mutable {
        if (ec) return handler(base::Errorf("http proxy: %v", CauseOf(ec)));
        http::async_read_header(
            socket, c->buffer, c->parser,
            [c, handler = std::move(handler)](
                const boost::system::error_code& ec, std::size_t) {
              if (ec == http::error::end_of_stream || ec == net::error::eof) {
                return handler(
                    base::NewError("http proxy: connection closed by proxy"));
              }
              if (ec) {
                return handler(base::Errorf("http proxy: %v", CauseOf(ec)));
              }
              const auto& res = c->parser.get();
              if (res.result_int() / 100 != 2) {
                return handler(
                    base::Errorf("http proxy: CONNECT refused: %d %s",
                                 res.result_int(), std::string(res.reason())));
              }
              // The peer behind the tunnel speaks only after our first
              // bytes; anything read past the header would be lost.
              if (c->buffer.size() != 0) {
                return handler(base::NewError(
                    "http proxy: unexpected data after CONNECT answer"));
              }
              handler({});
            });
      });
}

}  // namespace drivlet::mqtt::detail
