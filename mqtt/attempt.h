// A connection attempt: dial, CONNECT and CONNACK under one deadline, and
// the single fallback to MQTT 3.1 while no protocol level has worked yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "mqtt/packet.h"
#include "mqtt/transport.h"
#include "mqtt/uri.h"

namespace drivlet::mqtt {

inline constexpr uint8_t kMqtt311 = 4;
inline constexpr uint8_t kMqtt31 = 3;

struct AttemptSettings {
  Uri uri;
  std::string clientId;
  std::string user;      // sent if not empty
  std::string password;  // sent if user and password are not empty
  bool cleanSession = true;
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds connectTimeout{30000};
  std::size_t maxPacketSize = 0;
};

// An accepted connection: the transport and the decoder that read the
// CONNACK (it may hold bytes that came right after it).
struct Connection {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<PacketDecoder> decoder;
  uint8_t level = 0;  // the protocol level the broker accepted
};

using AttemptHandler = std::function<void(base::Error err, Connection)>;

// Network thread only; no lock. keptLevel is the level that worked before
// (used at once, with no fallback), or 0. done runs once, on io's thread,
// unless Cancel came first. Errors: "network Error : <cause>" or a
// CONNACK refusal text.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  static std::shared_ptr<Attempt> Start(boost::asio::io_context& io,
                                        const AttemptSettings& settings,
                                        uint8_t keptLevel, AttemptHandler done);
  // Closes whatever is open; done is not called.
  void Cancel();

  Attempt(boost::asio::io_context& io, const AttemptSettings& settings,
          uint8_t keptLevel, AttemptHandler done);

 private:
  struct Try;
  void Dial(uint8_t level);
  void Handshake(const std::shared_ptr<Try>& t);
  void ReadConnack(const std::shared_ptr<Try>& t, bool first);
  // Ends try t: the handler gets its connection, or err (after the one
  // fallback to MQTT 3.1).
  void Finish(const std::shared_ptr<Try>& t, base::Error err);

  boost::asio::io_context& io;
  const AttemptSettings& settings;  // the client's; outlives the attempt
  const uint8_t keptLevel;
  AttemptHandler done;
  std::shared_ptr<Try> current;
  bool cancelled = false;
};

}  // namespace drivlet::mqtt
