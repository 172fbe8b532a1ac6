// Proxy replies read from received bytes.
#include "mqtt/proxy_reply.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "mqtt/texts.h"

namespace drivlet::mqtt {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

const char* ReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

// Plain char may be signed, so without the cast 0xff could read as -1 and not equal kNoAcceptable.
// The index is not checked here; callers test the size first.
std::uint8_t Byte(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

}  // namespace

// No parser state survives the call: the header is parsed from its first byte each time, so
// passing only the newest bytes would misread it.
ReplyProgress ReadHttpConnectAnswer(std::string_view received) {
  ReplyProgress p;
  http::response_parser<http::empty_body> parser;
  // A CONNECT answer has no body, whatever its headers say.
  parser.skip(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done()) {
    const std::size_t n = parser.put(
        net::buffer(received.data() + used, received.size() - used), ec);
    used += n;
    // Tested before the general error check, or a header that is merely cut short would end as a
    // failure.
    if (ec == http::error::need_more) return p;
    if (ec) {
      p.complete = true;
      p.err = base::NewError(CauseText(ec));
      return p;
    }
    // With no progress and no error another round would see the same bytes, so the answer stays
    // incomplete instead of looping.
    if (n == 0 && !parser.is_done()) return p;
  }
  p.complete = true;
  p.need = used;
  const auto& res = parser.get();
  // Integer division gives the status class: 204 / 100 is 2 and passes, 407 / 100 is 4. The status
  // is judged before trailing bytes, so a refusal that carries a body is still reported as a
  // refusal.
  if (res.result_int() / 100 != 2) {
    p.err = base::Errorf("CONNECT refused: %d %s", res.result_int(),
                         std::string(res.reason()));
  } else if (used != received.size()) {
    p.err = base::NewError("unexpected data after CONNECT answer");
  }
  return p;
}

// Has no incomplete state: fewer than two bytes count as an error, so call it once both are in.
Socks5Method ReadSocks5Method(std::string_view reply, bool haveCredentials) {
  Socks5Method m;
  if (reply.size() < 2 || Byte(reply, 0) != socks5::kVersion) {
    m.err = base::NewError("proxy is not a SOCKS5 server");
    return m;
  }
  const std::uint8_t method = Byte(reply, 1);
  if (method == socks5::kNoAuth) return m;
  if (method == socks5::kUserPassword && haveCredentials) {
    m.authenticate = true;
    return m;
  }
  m.err = base::NewError(method == socks5::kNoAcceptable && !haveCredentials
                             ? "proxy requires authentication"
                             : "no acceptable authentication method");
  return m;
}

base::Error ReadSocks5AuthReply(std::string_view reply) {
  if (reply.size() < 2 || Byte(reply, 1) != 0) {
    return base::NewError("authentication failed");
  }
  return {};
}

ReplyProgress ReadSocks5Reply(std::string_view received, std::string_view host,
                              std::uint16_t port) {
  ReplyProgress p;
  p.need = 2;
  if (received.size() >= p.need) {
    if (Byte(received, 0) != socks5::kVersion) {
      p.err = base::NewError("malformed reply from proxy");
    } else if (Byte(received, 1) != 0) {
      p.err = base::Errorf("connect %s:%d: %s", std::string(host), int(port),
                           ReplyText(Byte(received, 1)));
    } else {
      p.need = 5;
    }
  }
  // The address type is the fourth byte, but a domain's length is the fifth, so five bytes settle
  // the length for every type.
  if (!p.err && received.size() >= 5) {
    // Version, reply, reserved, address type, the address, two port bytes.
    switch (Byte(received, 3)) {
      case socks5::kAtypIPv4:
        p.need = 4 + 4 + 2;
        break;
      case socks5::kAtypIPv6:
        p.need = 4 + 16 + 2;
        break;
      case socks5::kAtypDomain:
        // A name of 4 bytes gives 4 + 1 + 4 + 2 = 11; the longest, 255, gives 262.
        p.need = 4 + 1 + std::size_t(Byte(received, 4)) + 2;
        break;
      default:
        p.err = base::NewError("malformed reply from proxy");
        break;
    }
  }
  // An error completes the reply whatever need says, so a refusal ends after two bytes.
  p.complete = p.err || received.size() >= p.need;
  return p;
}

}  // namespace drivlet::mqtt
