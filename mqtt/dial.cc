// AsyncDial: picks the transport for a broker URI and chains its opening
// steps (TCP or Unix connect, SOCKS5 or HTTP CONNECT, TLS, websocket
// upgrade) under one deadline.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/transport_impl.h"

namespace drivlet::mqtt {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;

enum class Kind { kTcp, kTls, kWs, kWss, kUnix, kUnknown };

Kind KindOf(const std::string& scheme) {
  if (scheme == "tcp" || scheme == "mqtt") return Kind::kTcp;
  if (scheme == "ssl" || scheme == "tls" || scheme == "tcps" ||
      scheme == "mqtts" || scheme == "mqtt+ssl") {
    return Kind::kTls;
  }
  if (scheme == "ws") return Kind::kWs;
  if (scheme == "wss") return Kind::kWss;
  if (scheme == "unix") return Kind::kUnix;
  return Kind::kUnknown;
}

// One dial in progress. Every continuation holds it, so the sockets live
// until the last step has returned; done makes the first outcome the only
// one the caller sees.
struct Attempt {
  explicit Attempt(net::io_context& io)
      : resolver(io), socket(io), unixSocket(io), timer(io) {}

  void Finish(base::Error cause, std::unique_ptr<Transport> transport) {
    if (done) return;
    done = true;
    abort = nullptr;
    timer.cancel();
    DialHandler h = std::move(handler);
    h(std::move(cause), std::move(transport));
  }

  // Ends whatever step is waiting: the deadline has passed.
  void Abort() {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    unixSocket.close(ignored);
    if (abort) abort();
  }

  tcp::resolver resolver;
  tcp::socket socket;
  local::socket unixSocket;
  net::steady_timer timer;
  detail::AbortHook abort;  // set by a step that owns its own stream
  DialHandler handler;
  bool done = false;
};

void FailSoon(net::io_context& io, DialHandler handler, std::string cause) {
  net::post(io, [handler = std::move(handler), cause = std::move(cause)] {
    handler(base::NewError(cause), nullptr);
  });
}

std::string HostHeader(const Uri& uri) {
  std::string host =
      uri.host.find(':') != std::string::npos ? "[" + uri.host + "]" : uri.host;
  return uri.port.empty() ? host : host + ":" + uri.port;
}

// The step after the TCP connection (direct or through a proxy) is up.
void AfterTcp(const std::shared_ptr<Attempt>& a, Kind kind, const Uri& uri) {
  auto done = [a](base::Error cause, std::unique_ptr<Transport> t) {
    a->Finish(std::move(cause), std::move(t));
  };
  switch (kind) {
    case Kind::kTcp:
      return a->Finish({}, detail::NewTcpTransport(std::move(a->socket)));
    case Kind::kTls:
      return detail::AsyncTlsOpen(std::move(a->socket), uri.host, a->abort,
                                  done);
    default: {
      detail::WsTarget target;
      target.secure = kind == Kind::kWss;
      target.host = uri.host;
      target.hostHeader = HostHeader(uri);
      target.target = uri.path.empty() ? "/" : uri.path;
      if (target.target.front() == '?') target.target.insert(0, "/");
      return detail::AsyncWsOpen(std::move(a->socket), target, a->abort, done);
    }
  }
}

}  // namespace

void AsyncDial(net::io_context& io, const Uri& uri, const DialOptions& options,
               DialHandler handler) {
  Kind kind = KindOf(uri.scheme);
  if (kind == Kind::kUnknown) {
    return FailSoon(io, std::move(handler), "unknown protocol");
  }

  std::string port = uri.port;
  if (port.empty()) {
    if (kind == Kind::kWs) port = "80";
    if (kind == Kind::kWss) port = "443";
  }
  if (kind != Kind::kUnix) {
    if (uri.host.empty()) {
      return FailSoon(io, std::move(handler), "missing host in address");
    }
    if (port.empty()) {
      return FailSoon(io, std::move(handler), "missing port in address");
    }
  }

  std::optional<ProxyServer> socks;
  std::optional<ProxyServer> http;
  if (kind == Kind::kTcp || kind == Kind::kTls) {
    socks = Socks5ProxyFor(uri.host, port);
  } else if (kind == Kind::kWs || kind == Kind::kWss) {
    http = HttpProxyFor(kind == Kind::kWss, uri.host, port);
  }

  auto a = std::make_shared<Attempt>(io);
  a->handler = std::move(handler);

  // The deadline covers connections through a SOCKS5 proxy too: a proxy
  // that takes the connection and then stalls would otherwise hold the
  // first connection, or every later reconnection, for ever.
  a->timer.expires_after(options.connectTimeout);
  a->timer.async_wait([a](const boost::system::error_code& ec) {
    if (ec || a->done) return;
    a->Abort();
    a->Finish(base::NewError("connect timed out"), nullptr);
  });

  if (kind == Kind::kUnix) {
    // "unix://name" puts the socket in the host part, "unix:///run/x" in
    // the path.
    std::string path = uri.host.empty() ? uri.path : uri.host;
    net::post(io, [a, path] {
      detail::AsyncConnectUnix(a->unixSocket, path, [a](base::Error cause) {
        if (a->done) return;
        if (cause) return a->Finish(std::move(cause), nullptr);
        a->Finish({}, detail::NewUnixTransport(std::move(a->unixSocket)));
      });
    });
    return;
  }

  // What follows the TCP connection to the broker or the proxy.
  auto afterTcp = [a, kind, uri](base::Error cause) {
    if (a->done) return;
    if (cause) return a->Finish(std::move(cause), nullptr);
    AfterTcp(a, kind, uri);
  };

  if (!socks && !http) {
    return detail::AsyncConnectTcp(a->resolver, a->socket, uri.host, port,
                                   afterTcp);
  }

  ProxyServer proxy = socks ? *socks : *http;
  detail::AsyncConnectTcp(
      a->resolver, a->socket, proxy.host, proxy.port,
      [a, uri, port, proxy, afterTcp](base::Error cause) {
        if (a->done) return;
        if (cause) {
          const char* what = proxy.scheme == "http" ? "http" : "socks5";
          return a->Finish(base::Errorf("%s proxy %s:%s: %v", what, proxy.host,
                                        proxy.port, cause),
                           nullptr);
        }
        if (proxy.scheme == "http") {
          return detail::AsyncHttpConnect(a->socket, proxy, uri.host, port,
                                          afterTcp);
        }
        detail::AsyncSocks5Connect(a->resolver, a->socket, proxy, uri.host,
                                   port, afterTcp);
      });
}

}  // namespace drivlet::mqtt
