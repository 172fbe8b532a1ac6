// Transport: the byte stream under the MQTT session, one implementation per
// URI scheme, and AsyncDial, which opens the one a URI selects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "mqtt/uri.h"

namespace drivlet::mqtt {

// All calls, and all handlers, run on the client's io_context thread. At
// most one read and one write are outstanding at a time.
class Transport {
 public:
  using Handler = std::function<void(boost::system::error_code, std::size_t)>;
  virtual ~Transport() = default;

  // Reads at least one byte into buffer.
  virtual void AsyncReadSome(boost::asio::mutable_buffer buffer,
                             Handler handler) = 0;
  // Writes all of buffers as one gather write (one frame for websockets).
  // The buffers must stay valid until handler runs.
  virtual void AsyncWrite(std::vector<boost::asio::const_buffer> buffers,
                          Handler handler) = 0;
  // Reads what has arrived, without waiting: the bytes read, or 0 with
  // would_block when nothing has. Only while no AsyncReadSome is
  // outstanding. A transport that cannot read this way (TLS, websockets)
  // sets operation_not_supported and is read with AsyncReadSome alone.
  virtual std::size_t ReadNow(boost::asio::mutable_buffer /*buffer*/,
                              boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  // Writes as much of buffers as the stream takes now, in one gather
  // call, without waiting: the bytes written, maybe fewer than all (0 with
  // would_block when none). Only while no AsyncWrite is outstanding;
  // operation_not_supported as for ReadNow.
  virtual std::size_t WriteNow(
      const std::vector<boost::asio::const_buffer>& /*buffers*/,
      boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  // Closes at once; outstanding operations complete with an error.
  virtual void Close() = 0;
  // Ends the stream politely before Close: a websocket sends its Close
  // frame. done runs once, when that is over (at once for a plain stream);
  // no write may start meanwhile.
  virtual void AsyncGoodbye(std::function<void()> done) { done(); }
};

struct DialOptions {
  // Bounds the whole opening step (TCP, proxy, TLS and websocket
  // handshakes).
  std::chrono::milliseconds connectTimeout{30000};
};

// cause is empty on success; otherwise the cause that follows
// "network Error : " ("unknown protocol", "connection refused", ...).
using DialHandler =
    std::function<void(base::Error cause, std::unique_ptr<Transport>)>;

// Opens the transport that uri's scheme selects: tcp/mqtt, the TLS schemes
// (system trust, host-name check, SNI), ws/wss (subprotocol "mqtt", binary
// frames, HTTP proxy from the environment), unix; tcp and TLS go through a
// SOCKS5 proxy when all_proxy is set (ALL_PROXY/all_proxy, NO_PROXY/no_proxy
// read at each dial). handler runs once, on io's thread.
void AsyncDial(boost::asio::io_context& io, const Uri& uri,
               const DialOptions& options, DialHandler handler);

}  // namespace drivlet::mqtt
