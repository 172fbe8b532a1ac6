// FakeBroker: a scripted loopback MQTT server for what a real broker will
// not do (CONNACK codes, silence, unanswered pings, SUBACK 128, malformed
// packets). Records every packet each client sends, as raw bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tests/testing/net.h"
#include "tests/testing/wire.h"

namespace drivlet::test {

// How the fake broker answers the CONNECT of one connection.
enum class ConnectReply {
  kConnack,     // CONNACK with connackCode
  kSilent,      // never answer; keep the connection open
  kClose,       // close the connection at once
  kNonConnack,  // a PINGRESP instead of a CONNACK
  kRaw,         // rawReply as it is (garbage, a malformed packet, ...)
  kOversize,    // a CONNACK header with remaining length 268435455, then
                // nothing more
};

// The behaviour of one connection.
struct ConnectionScript {
  ConnectReply connectReply = ConnectReply::kConnack;
  uint8_t connackCode = 0;
  bool sessionPresent = false;
  Bytes rawReply;  // for kRaw
  // After a non-zero CONNACK (or kRaw) the connection is closed, as a real
  // broker does, unless this is false.
  bool closeAfterRefusal = true;
  bool answerPingreq = true;
  // SUBACK: the code for a filter listed here, else the requested QoS.
  // 0x80 refuses the subscription.
  std::map<std::string, uint8_t> subackCodes;
  bool answerSubscribe = true;
  bool answerUnsubscribe = true;
  // At the client's DISCONNECT: these bytes are sent (what a broker still
  // had on its way), then the connection is closed unless this is false.
  Bytes afterDisconnect;
  bool closeOnDisconnect = true;
};

// One packet a client sent, whole (fixed header and remaining length
// included), with the time it was read.
struct ReceivedPacket {
  Bytes bytes;
  std::chrono::steady_clock::time_point at;
  uint8_t Type() const { return bytes.empty() ? 0 : bytes[0] >> 4; }
};

// Serves connections on its own thread. All methods are safe from any
// thread. Connections are numbered 0, 1, ... in accept order.
class FakeBroker {
 public:
  FakeBroker();
  ~FakeBroker();  // Stop()
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // Listens on a free 127.0.0.1 port and starts the server thread.
  base::Error Start();
  // Closes every connection and the listener and joins the thread.
  void Stop();

  int Port() const { return port; }
  // "tcp://127.0.0.1:<Port()>".
  std::string Uri() const;
  // "127.0.0.1:<Port()>".
  std::string HostPort() const;

  // Scripts take effect for connections accepted after the call: the
  // script of connection index, or the default for unlisted ones.
  void SetScript(size_t index, ConnectionScript script);
  void SetDefaultScript(ConnectionScript script);

  // Connections accepted so far and when each was accepted.
  size_t ConnectionCount() const;
  std::vector<std::chrono::steady_clock::time_point> ConnectionTimes() const;
  // Waits until at least n connections have been accepted.
  bool WaitForConnections(size_t n,
                          std::chrono::milliseconds timeout = kDefaultWait);

  // Every packet connection conn has sent so far, in order.
  std::vector<ReceivedPacket> Packets(size_t conn) const;
  // Waits for the packet number index (from 0) of connection conn.
  std::optional<ReceivedPacket> WaitForPacket(
      size_t conn, size_t index,
      std::chrono::milliseconds timeout = kDefaultWait);
  // Waits for the nth (from 0) packet of this type on connection conn.
  std::optional<ReceivedPacket> WaitForPacketType(
      size_t conn, uint8_t type, size_t nth = 0,
      std::chrono::milliseconds timeout = kDefaultWait);

  // Whether the connection has ended (closed by either side) and waiting
  // for that. A client that sent bytes that do not frame as a packet is
  // disconnected; Malformed tells.
  bool Closed(size_t conn) const;
  bool WaitForClose(size_t conn,
                    std::chrono::milliseconds timeout = kDefaultWait);
  bool Malformed(size_t conn) const;

  // Sends bytes to the client of connection conn; fails if it has ended.
  base::Error Send(size_t conn, const Bytes& bytes);
  // Sends a QoS 0 PUBLISH.
  base::Error Publish(size_t conn, std::string_view topic,
                      std::string_view payload);
  // Closes connection conn from the broker's side.
  void Close(size_t conn);
  // Stops / resumes reading from connection conn, so the client's writes
  // back up once the socket buffers are full.
  void PauseReading(size_t conn);
  void ResumeReading(size_t conn);

 private:
  struct Connection;
  void Serve();
  void Wake();
  void OnReadable(Connection& c);
  void Answer(Connection& c, const ReceivedPacket& p);
  base::Error SendLocked(Connection& c, const Bytes& bytes);
  bool WaitUntil(std::chrono::milliseconds timeout,
                 const std::function<bool()>& done);

  int port = 0;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread server;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;                                 // guarded by mu
  std::map<size_t, ConnectionScript> scripts;            // guarded by mu
  ConnectionScript defaultScript;                        // guarded by mu
  std::vector<std::unique_ptr<Connection>> connections;  // guarded by mu
};

}  // namespace drivlet::test
