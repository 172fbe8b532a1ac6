// Private pieces of the transports: the generic stream transport and the
// opening steps AsyncDial chains together. Everything here runs on the
// client's io_context thread.
#pragma once

#include <unistd.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "base/error.h"
#include "mqtt/proxy.h"
#include "mqtt/transport.h"

namespace drivlet::mqtt::detail {

// Ends one opening step: success, or the cause that follows
// "network Error : ".
using StepHandler = std::function<void(base::Error cause)>;
// Ends an opening step that yields the finished transport.
using TransportHandler =
    std::function<void(base::Error cause, std::unique_ptr<Transport>)>;
// Set by a step to what closes the object it is waiting on, so that the
// connect time-out can end the step at once.
using AbortHook = std::function<void()>;

// Asio's message for ec, starting in lower case ("connection refused").
base::Error CauseOf(const boost::system::error_code& ec);

// A transport over an Asio stream. keep holds what the stream borrows (a
// TLS context) for as long as the stream lives.
template <class Stream>
class StreamTransport : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(std::shared_ptr<void> keep, Args&&... args)
      : keep(std::move(keep)), stream(std::forward<Args>(args)...) {
    if constexpr (kPlainSocket) {
      // The connect step waited for the socket to become writable, which
      // left it watched for that by the reactor for good: each ACK that
      // frees room in the send buffer would wake the network thread for
      // nothing. Registered again, it is watched for writability only once
      // a write has to wait.
      boost::system::error_code ec;
      const auto protocol = stream.local_endpoint(ec).protocol();
      if (!ec) {
        const auto fd = stream.release(ec);
        if (!ec) {
          stream.assign(protocol, fd, ec);
          // The stream stays closed: the link fails at its first read.
          if (ec) ::close(fd);
        }
      }
      // ReadNow and WriteNow must return at once; a socket that cannot be
      // made non-blocking is served by the reactor alone.
      if (!ec) stream.non_blocking(true, ec);
      now = !ec;
    }
  }

  std::size_t ReadNow(boost::asio::mutable_buffer buffer,
                      boost::system::error_code& ec) override {
    if constexpr (kPlainSocket) {
      if (now) return stream.read_some(buffer, ec);
    }
    return Transport::ReadNow(buffer, ec);
  }
  std::size_t WriteNow(const std::vector<boost::asio::const_buffer>& buffers,
                       boost::system::error_code& ec) override {
    if constexpr (kPlainSocket) {
      if (now) return stream.write_some(buffers, ec);
    }
    return Transport::WriteNow(buffers, ec);
  }

  void AsyncReadSome(boost::asio::mutable_buffer buffer,
                     Handler handler) override {
    stream.async_read_some(buffer, std::move(handler));
  }
  void AsyncWrite(std::vector<boost::asio::const_buffer> buffers,
                  Handler handler) override {
    // Asio's own conditions hand at most 64 KiB to each write; a large
    // record goes to the socket in one call instead, as far as it takes.
    auto whole = [](const boost::system::error_code& ec, std::size_t) {
      return ec ? std::size_t{0} : std::numeric_limits<std::size_t>::max();
    };
    boost::asio::async_write(stream, std::move(buffers), whole,
                             std::move(handler));
  }
  void Close() override {
    boost::system::error_code ignored;
    Lowest().close(ignored);
  }
  auto& Lowest() { return boost::beast::get_lowest_layer(stream); }

  std::shared_ptr<void> keep;  // declared first: outlives stream
  Stream stream;

 private:
  // TCP and Unix-domain sockets; a TLS stream's record layer cannot be
  // read or written half-way like this.
  static constexpr bool kPlainSocket =
      std::is_same_v<Stream, boost::asio::ip::tcp::socket> ||
      std::is_same_v<Stream, boost::asio::local::stream_protocol::socket>;
  bool now = false;  // the socket is non-blocking: ReadNow and WriteNow work
};

// TCP: resolves host and port and connects socket to the first address
// that accepts.
void AsyncConnectTcp(boost::asio::ip::tcp::resolver& resolver,
                     boost::asio::ip::tcp::socket& socket,
                     const std::string& host, const std::string& port,
                     StepHandler handler);
std::unique_ptr<Transport> NewTcpTransport(boost::asio::ip::tcp::socket socket);

// Unix-domain stream socket at path.
void AsyncConnectUnix(boost::asio::local::stream_protocol::socket& socket,
                      const std::string& path, StepHandler handler);
std::unique_ptr<Transport> NewUnixTransport(
    boost::asio::local::stream_protocol::socket socket);

// SOCKS5 on a socket already connected to proxy: authenticates and asks
// for host:port. "socks5" resolves host here, "socks5h" at the proxy.
void AsyncSocks5Connect(boost::asio::ip::tcp::resolver& resolver,
                        boost::asio::ip::tcp::socket& socket,
                        const ProxyServer& proxy, const std::string& host,
                        const std::string& port, StepHandler handler);

// HTTP CONNECT on a socket already connected to proxy.
void AsyncHttpConnect(boost::asio::ip::tcp::socket& socket,
                      const ProxyServer& proxy, const std::string& host,
                      const std::string& port, StepHandler handler);

// TLS client handshake over socket, checking the certificate against the
// system trust store and host. abort is set to a hook that ends the
// handshake; it may be called only until handler has run.
void AsyncTlsOpen(boost::asio::ip::tcp::socket socket, const std::string& host,
                  AbortHook& abort, TransportHandler handler);

// A TLS client context on the system trust store (OpenSSL's default paths,
// which honour SSL_CERT_FILE and SSL_CERT_DIR) that verifies the peer.
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsClientContext();
// Sets the name or address the server's certificate must be valid for,
// and SNI for a name.
base::Error PrepareTlsClient(SSL* ssl, const std::string& host);
// The cause of a failed TLS handshake, naming a failed certificate check.
base::Error TlsCauseOf(SSL* ssl, const boost::system::error_code& ec);

// Websocket upgrade over socket (with TLS first when secure); abort as for
// AsyncTlsOpen.
struct WsTarget {
  bool secure = false;
  std::string host;        // the name the TLS certificate must match
  std::string hostHeader;  // host[:port], IPv6 in brackets
  std::string target;      // request target: path and query
};
void AsyncWsOpen(boost::asio::ip::tcp::socket socket, const WsTarget& target,
                 AbortHook& abort, TransportHandler handler);

}  // namespace drivlet::mqtt::detail
