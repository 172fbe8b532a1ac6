// A scripted in-memory transport for the link's tests: bytes in on
// demand, bytes out recorded, no sockets and no sleeps.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "mqtt/transport.h"

namespace drivlet::mqtt {

// Bytes in on demand, bytes out recorded; writes complete only when the
// test lets them, or fail on demand. With immediate set it also reads and
// writes at once, as a plain socket does: what is there, and writes up to
// immediateLimit bytes.
class ScriptedTransport : public Transport {
 public:
  struct Wire {
    std::string in;  // not yet read by the link
    std::vector<std::string> writes;
    bool holdWrites = false;  // writes wait for Release
    bool failWrites = false;
    bool closed = false;
    bool immediate = false;
    bool eof = false;  // the peer has closed: reads past in end with eof
    std::size_t immediateLimit = std::string::npos;
    int asyncReads = 0;
    Handler pendingRead;
    boost::asio::mutable_buffer readBuffer;
    std::vector<Handler> heldWrites;
  };
  ScriptedTransport(boost::asio::io_context& io, std::shared_ptr<Wire> wire)
      : io(io), wire(std::move(wire)) {}

  void AsyncReadSome(boost::asio::mutable_buffer buffer,
                     Handler handler) override {
    ++wire->asyncReads;
    wire->readBuffer = buffer;
    wire->pendingRead = std::move(handler);
    Serve(io, wire);
  }
  std::size_t ReadNow(boost::asio::mutable_buffer buffer,
                      boost::system::error_code& ec) override {
    if (!wire->immediate) return Transport::ReadNow(buffer, ec);
    EXPECT_FALSE(wire->pendingRead) << "read now while a read is pending";
    if (wire->in.empty()) {
      ec = wire->eof ? make_error_code(boost::asio::error::eof)
                     : make_error_code(boost::asio::error::would_block);
      return 0;
    }
    std::size_t n = std::min(wire->in.size(), buffer.size());
    std::memcpy(buffer.data(), wire->in.data(), n);
    wire->in.erase(0, n);
    return n;
  }
  std::size_t WriteNow(const std::vector<boost::asio::const_buffer>& buffers,
                       boost::system::error_code& ec) override {
    if (!wire->immediate) return Transport::WriteNow(buffers, ec);
    if (wire->failWrites) {
      ec = boost::asio::error::connection_reset;
      return 0;
    }
    if (wire->holdWrites) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    std::string bytes = Join(buffers).substr(0, wire->immediateLimit);
    wire->writes.push_back(bytes);
    return bytes.size();
  }
  void AsyncWrite(std::vector<boost::asio::const_buffer> buffers,
                  Handler handler) override {
    std::string bytes = Join(buffers);
    wire->writes.push_back(bytes);
    const std::size_t n = bytes.size();
    if (wire->failWrites) {
      return boost::asio::post(
          io, [handler] { handler(boost::asio::error::connection_reset, 0); });
    }
    if (wire->holdWrites) {
      wire->heldWrites.push_back(
          [handler, n](auto ec, auto) { handler(ec, n); });
      return;
    }
    boost::asio::post(io, [handler, n] { handler({}, n); });
  }
  // Drops the operations still waiting, as a closed socket cancels them:
  // their handlers hold the link.
  void Close() override {
    wire->closed = true;
    wire->pendingRead = nullptr;
    wire->heldWrites.clear();
  }

  // Hands waiting bytes to a pending read.
  static void Serve(boost::asio::io_context& io,
                    const std::shared_ptr<Wire>& w) {
    if (!w->pendingRead) return;
    if (w->in.empty()) {
      if (!w->eof) return;
      boost::asio::post(io, [h = std::exchange(w->pendingRead, nullptr)] {
        h(boost::asio::error::eof, 0);
      });
      return;
    }
    std::size_t n = std::min(w->in.size(), w->readBuffer.size());
    std::memcpy(w->readBuffer.data(), w->in.data(), n);
    w->in.erase(0, n);
    boost::asio::post(
        io, [h = std::exchange(w->pendingRead, nullptr), n] { h({}, n); });
  }

 private:
  static std::string Join(
      const std::vector<boost::asio::const_buffer>& buffers) {
    std::string bytes;
    for (const auto& b : buffers) {
      bytes.append(static_cast<const char*>(b.data()), b.size());
    }
    return bytes;
  }

  boost::asio::io_context& io;
  std::shared_ptr<Wire> wire;
};

}  // namespace drivlet::mqtt
