// TLS over TCP with the platform's default client settings: the system
// trust store, the host-name check and SNI.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "mqtt/transport_impl.h"

namespace drivlet::mqtt::detail {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

base::Result<std::shared_ptr<ssl::context>> NewTlsClientContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Protocol versions and ciphers stay as the system's OpenSSL
  // configuration sets them.
  ctx->set_options(ssl::context::default_workarounds, ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return {nullptr, base::Errorf("tls: %v", CauseOf(ec))};
  return {std::move(ctx), {}};
}

base::Error PrepareTlsClient(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // An address is checked against the certificate's IP entries; SNI
    // carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return base::NewError("tls: bad address for verification");
    }
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1 ||
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return base::NewError("tls: bad host name for verification");
  }
  return {};
}

base::Error TlsCauseOf(SSL* ssl, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return base::Errorf("tls: certificate verify failed: %s",
                        X509_verify_cert_error_string(verify));
  }
  if (ec == net::ssl::error::stream_truncated || ec == net::error::eof) {
    return base::NewError("tls: handshake: connection closed by peer");
  }
  return base::Errorf("tls: handshake: %v", CauseOf(ec));
}

void AsyncTlsOpen(tcp::socket socket, const std::string& host, AbortHook& abort,
                  TransportHandler handler) {
  auto [ctx, err] = NewTlsClientContext();
  if (err) {
    return net::post(
        socket.get_executor(),
        [handler = std::move(handler), err = err] { handler(err, nullptr); });
  }
  using Stream = ssl::stream<tcp::socket>;
  auto t =
      std::make_unique<StreamTransport<Stream>>(ctx, std::move(socket), *ctx);
  if (base::Error e = PrepareTlsClient(t->stream.native_handle(), host)) {
    return net::post(t->stream.get_executor(), [handler = std::move(handler),
                                                e] { handler(e, nullptr); });
  }
  // The hook is only called while the handshake below is pending, so the
  // transport is still alive then.
  StreamTransport<Stream>* raw = t.get();
  abort = [raw] { raw->Close(); };
  raw->stream.async_handshake(
      ssl::stream_base::client,
      [t = std::move(t), handler = std::move(handler)](
          const boost::system::error_code& ec) mutable {
        if (ec) {
          return handler(TlsCauseOf(t->stream.native_handle(), ec), nullptr);
        }
        handler({}, std::move(t));
      });
}

}  // namespace drivlet::mqtt::detail
