// The SOCKS5 step (no authentication or user/password), run on a socket
// already connected to the proxy.
#include <cstdint>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "mqtt/proxy_reply.h"
#include "mqtt/transport_impl.h"

namespace drivlet::mqtt::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// One handshake. The socket and resolver belong to the caller and live
// until the handler has run.
struct Socks5 : std::enable_shared_from_this<Socks5> {
  Socks5(tcp::resolver& resolver, tcp::socket& socket)
      : resolver(resolver), socket(socket) {}

  tcp::resolver& resolver;
  tcp::socket& socket;
  ProxyServer proxy;
  std::string host;
  std::uint16_t port = 0;
  net::ip::address address;  // set when the host is given as an address
  bool byName = false;       // the proxy resolves host
  std::vector<std::uint8_t> buf;
  std::string reply;  // the connect reply read so far
  StepHandler handler;

  void Fail(base::Error cause) { handler(base::Errorf("socks5: %v", cause)); }
  void FailIo(const boost::system::error_code& ec) {
    if (ec == net::error::eof) {
      return Fail(base::NewError("connection closed by proxy"));
    }
    Fail(CauseOf(ec));
  }

  // Writes buf, then reads n bytes into buf and continues with next.
  template <class Next>
  void Exchange(std::size_t n, Next next) {
    auto self = shared_from_this();
    net::async_write(
        socket, net::buffer(buf),
        [self, n, next](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->FailIo(ec);
          self->Read(n, next);
        });
  }
  template <class Next>
  void Read(std::size_t n, Next next) {
    auto self = shared_from_this();
    buf.assign(n, 0);
    net::async_read(
        socket, net::buffer(buf),
        [self, next](const boost::system::error_code& ec, std::size_t) {
          if (ec) return self->FailIo(ec);
          next();
        });
  }

  void Greet() {
    // With credentials, a proxy that needs none may still skip them.
    if (proxy.hasAuth) {
      buf = {socks5::kVersion, 2, socks5::kNoAuth, socks5::kUserPassword};
    } else {
      buf = {socks5::kVersion, 1, socks5::kNoAuth};
    }
    auto self = shared_from_this();
    Exchange(2, [self] { self->OnMethod(); });
  }

  void OnMethod() {
    Socks5Method m = ReadSocks5Method(Text(), proxy.hasAuth);
    if (m.err) return Fail(m.err);
    if (m.authenticate) return Authenticate();
    SendRequest();
  }

  std::string Text() const { return std::string(buf.begin(), buf.end()); }

  // RFC 1929. Only the outcome is reported; the credentials never appear
  // in a cause.
  void Authenticate() {
    if (proxy.user.size() > 255 || proxy.password.size() > 255) {
      return Fail(base::NewError("user name or password too long"));
    }
    buf = {1, static_cast<std::uint8_t>(proxy.user.size())};
    buf.insert(buf.end(), proxy.user.begin(), proxy.user.end());
    buf.push_back(static_cast<std::uint8_t>(proxy.password.size()));
    buf.insert(buf.end(), proxy.password.begin(), proxy.password.end());
    auto self = shared_from_this();
    Exchange(2, [self] {
      if (base::Error err = ReadSocks5AuthReply(self->Text())) {
        return self->Fail(err);
      }
      self->SendRequest();
    });
  }

  void SendRequest() {
    buf = {socks5::kVersion, socks5::kCmdConnect, 0};
    if (byName) {
      buf.push_back(socks5::kAtypDomain);
      buf.push_back(static_cast<std::uint8_t>(host.size()));
      buf.insert(buf.end(), host.begin(), host.end());
    } else if (address.is_v4()) {
      buf.push_back(socks5::kAtypIPv4);
      auto b = address.to_v4().to_bytes();
      buf.insert(buf.end(), b.begin(), b.end());
    } else {
      buf.push_back(socks5::kAtypIPv6);
      auto b = address.to_v6().to_bytes();
      buf.insert(buf.end(), b.begin(), b.end());
    }
    buf.push_back(static_cast<std::uint8_t>(port >> 8));
    buf.push_back(static_cast<std::uint8_t>(port & 0xff));
    auto self = shared_from_this();
    // Version and reply first: a refusing proxy may close right after
    // them.
    Exchange(2, [self] { self->OnReply(); });
  }

  // Reads the reply to its end, bound address and port included, so that
  // the stream is left at the first byte from the target.
  void OnReply() {
    reply += Text();
    ReplyProgress p = ReadSocks5Reply(reply, host, port);
    if (p.err) return Fail(p.err);
    if (p.complete) return handler({});
    auto self = shared_from_this();
    Read(p.need - reply.size(), [self] { self->OnReply(); });
  }
};

bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long v = std::stoul(text);
  if (v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

void AsyncSocks5Connect(tcp::resolver& resolver, tcp::socket& socket,
                        const ProxyServer& proxy, const std::string& host,
                        const std::string& port, StepHandler handler) {
  auto s = std::make_shared<Socks5>(resolver, socket);
  s->proxy = proxy;
  s->host = host;
  s->handler = std::move(handler);
  // Ports come from a parsed URI, so they are digits only.
  if (!ParsePort(port, s->port)) {
    return net::post(socket.get_executor(),
                     [s] { s->Fail(base::NewError("bad port")); });
  }
  boost::system::error_code ec;
  s->address = net::ip::make_address(host, ec);
  if (!ec) return s->Greet();
  if (proxy.scheme == "socks5h") {
    if (host.size() > 255) {
      return net::post(socket.get_executor(),
                       [s] { s->Fail(base::NewError("host name too long")); });
    }
    s->byName = true;
    return s->Greet();
  }
  // socks5: the name is resolved here and the proxy gets an address.
  resolver.async_resolve(
      host, port,
      [s](const boost::system::error_code& ec,
          const tcp::resolver::results_type& results) {
        if (ec) return s->handler(CauseOf(ec));
        if (results.empty()) {
          return s->handler(base::NewError("no address for host"));
        }
        // The proxy gets one address, so take the family most likely to
        // be reachable from it.
        s->address = results.begin()->endpoint().address();
        for (const auto& r : results) {
          if (r.endpoint().address().is_v4()) {
            s->address = r.endpoint().address();
            break;
          }
        }
        s->Greet();
      });
}

}  // namespace drivlet::mqtt::detail
