// RawClient: a blocking MQTT 3.1.1 client over plain TCP made of the
// hand-encoded packets of wire.h, to talk to a real broker from a test
// without the project's mqtt library (a second client, a self-check).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tests/testing/net.h"
#include "tests/testing/wire.h"

namespace drivlet::test {

// Not thread-safe. Every call is bounded by its timeout.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();  // closes the socket without DISCONNECT
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Opens a TCP connection to 127.0.0.1:port.
  base::Error Dial(int port, std::chrono::milliseconds timeout = kDefaultWait);
  // Dial, send CONNECT, read CONNACK; fails unless the code is 0 (the
  // text names the code).
  base::Error Connect(int port, const ConnectOptions& options,
                      std::chrono::milliseconds timeout = kDefaultWait);
  // SUBSCRIBE one filter and wait for its SUBACK; fails on code 0x80.
  // PUBLISH packets read before the SUBACK are kept for ReadPublish.
  base::Error Subscribe(std::string_view filter, uint8_t qos = 0,
                        std::chrono::milliseconds timeout = kDefaultWait);
  // A QoS 0 PUBLISH.
  base::Error Publish(std::string_view topic, std::string_view payload,
                      bool retain = false);
  // The next PUBLISH from the broker.
  base::Result<PublishFields> ReadPublish(
      std::chrono::milliseconds timeout = kDefaultWait);
  // The next whole packet of any type.
  base::Result<Bytes> ReadPacket(
      std::chrono::milliseconds timeout = kDefaultWait);
  base::Error Send(const Bytes& bytes);
  // Sends DISCONNECT and closes.
  void Disconnect();
  void Close();

 private:
  int fd = -1;
  uint16_t nextId = 1;
  Bytes buffer;                      // read but not yet framed
  std::vector<PublishFields> early;  // PUBLISH read while waiting for SUBACK
};

}  // namespace drivlet::test
