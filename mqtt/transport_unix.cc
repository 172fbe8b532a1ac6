// The Unix-domain stream socket transport.
#include "mqtt/transport_impl.h"

namespace drivlet::mqtt::detail {

using local = boost::asio::local::stream_protocol;

void AsyncConnectUnix(local::socket& socket, const std::string& path,
                      StepHandler handler) {
  // sockaddr_un holds about 107 bytes; Asio reports a longer path as an
  // invalid argument, which says nothing about the path.
  if (path.empty()) return handler(base::NewError("missing socket path"));
  local::endpoint endpoint;
  try {
    endpoint = local::endpoint(path);
  } catch (const boost::system::system_error&) {
    return handler(base::NewError("socket path too long"));
  }
  socket.async_connect(endpoint, [handler = std::move(handler)](
                                     const boost::system::error_code& ec) {
    handler(ec ? CauseOf(ec) : base::Error());
  });
}

std::unique_ptr<Transport> NewUnixTransport(local::socket socket) {
  return std::make_unique<StreamTransport<local::socket>>(nullptr,
                                                          std::move(socket));
}

}  // namespace drivlet::mqtt::detail
