// The TCP transport and the TCP connect step shared by every TCP-based
// transport.
#include <string>

#include <boost/asio/connect.hpp>

#include "mqtt/texts.h"
#include "mqtt/transport_impl.h"

namespace drivlet::mqtt::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

base::Error CauseOf(const boost::system::error_code& ec) {
  return base::NewError(CauseText(ec));
}

void AsyncConnectTcp(tcp::resolver& resolver, tcp::socket& socket,
                     const std::string& host, const std::string& port,
                     StepHandler handler) {
  resolver.async_resolve(
      host, port,
      [&socket, handler = std::move(handler)](
          const boost::system::error_code& ec,
          const tcp::resolver::results_type& results) mutable {
        if (ec) return handler(CauseOf(ec));
        net::async_connect(
            socket, results,
            [&socket, handler = std::move(handler)](
                const boost::system::error_code& ec, const tcp::endpoint&) {
              if (ec) return handler(CauseOf(ec));
              // MQTT packets are small and latency matters more than
              // segment count.
              boost::system::error_code ignored;
              socket.set_option(tcp::no_delay(true), ignored);
              handler({});
            });
      });
}

std::unique_ptr<Transport> NewTcpTransport(tcp::socket socket) {
  return std::make_unique<StreamTransport<tcp::socket>>(nullptr,
                                                        std::move(socket));
}

}  // namespace drivlet::mqtt::detail
