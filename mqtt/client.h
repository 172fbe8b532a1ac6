// The bus client: an MQTT 3.1.1 client with ordered delivery on one thread,
// automatic reconnection and completion handles. The only mqtt header the
// rest of the tree includes (it brings message.h and token.h along).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/slice.h"
#include "mqtt/message.h"
#include "mqtt/token.h"

namespace drivlet::mqtt {

// The client settings. Defaults are the stack's fixed settings; the
// durations exist as settings so tests can shorten them.
struct ClientOptions {
  std::string broker;  // URI, already normalised (see mqtt/uri.h)
  std::string clientId;
  std::string username;  // sent if not empty
  std::string password;  // sent if username and password are not empty
  bool cleanSession = true;
  bool autoReconnect = true;
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds keepAliveCheck{5000};
  std::chrono::milliseconds pingTimeout{10000};
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds handOverTimeout{30000};  // to the writer
  std::chrono::milliseconds firstReconnectWait{1000};
  std::chrono::milliseconds maxReconnectInterval{600000};
  // A connection lost sooner than this after it was made counts as a
  // failed attempt: the next attempt waits the next step of the back-off.
  std::chrono::milliseconds stableConnection{10000};
  // A packet whose remaining length exceeds this counts as a lost link.
  std::size_t maxPacketSize = 256u * 1024 * 1024;
  // Bounds of the writer's queue, in requests and in bytes (an empty queue
  // always takes one request). The reader waits while it is full.
  std::size_t writerQueueLength = 16;
  std::size_t writerQueueBytes = 64u * 1024 * 1024;
  // Called for received messages that match no registered filter; when
  // empty they are dropped.
  MessageHandler defaultPublishHandler;
  // Asked on the network thread before each received PUBLISH is delivered;
  // while it returns false the client reads nothing more from the broker
  // (keep-alive pings go on; the ping answer is not awaited while paused)
  // until ResumeReading is called and it returns true. Empty: always true.
  // Must not block, and must not call the client.
  std::function<bool()> mayDeliver;
  // Connection state, called on the network thread (so never while a
  // handler runs). onConnected: a connection is established, the first and
  // each one after a loss. onConnectionLost: an established connection
  // ended, not by Disconnect, with its cause ("network Error : connection closed by
  // broker", "network Error : no PINGRESP within the ping time-out", ...);
  // a reconnection follows when autoReconnect is on. Must not block; the
  // client may be called, as from a handler.
  std::function<void()> onConnected;
  std::function<void(const base::Error& cause)> onConnectionLost;
};

// Thread-safe: every call may come from any thread, handlers included.
// Error texts are those the service shows to users ("not Connected",
// "invalid Topic; empty string", ...).
//
// One network thread per connection run does everything: connection
// attempts, reading, writing, keep-alive, reconnection, and the handlers.
// A request from a handler never waits: it is written at once when the
// writer is idle, queued otherwise, and fails at once with its hand-over
// time-out text when the writer's queue is full. Requests from other
// threads wait at most handOverTimeout for room. Because keep-alive runs
// on the same thread, a handler that blocks past the keep-alive and ping
// time-outs does not make the connection count as lost while it runs; the
// check follows as soon as it returns (and a broker drops a client silent
// for 1.5 keep-alives anyway). A consumer that may fall behind should not
// block in its handler but say no through mayDeliver: reading stops, and
// pings go on.
class Client {
 public:
  explicit Client(ClientOptions options);
  // Disconnects with no quiesce: as Disconnect(0), so outside a handler it
  // returns once every network thread has ended.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the first connection attempt (with the one fallback to MQTT
  // 3.1); completes when it has finished, with success exactly when the
  // client is connected. Errors: "no servers defined to connect to",
  // "network Error : <cause>", or a CONNACK refusal text.
  Token Connect();

  // Registers handler for filter (replacing an earlier one), then sends one
  // SUBSCRIBE. A SUBACK of 0x80 completes with "subscription refused by
  // broker" and removes the handler again. After a reconnection every
  // registered filter is subscribed again, in registration order.
  Token Subscribe(const std::string& filter, uint8_t qos,
                  MessageHandler handler);

  // Sends one UNSUBSCRIBE with every topic, in order. Their handlers are
  // removed as soon as the writer takes the request.
  Token Unsubscribe(const std::vector<std::string>& topics);

  // Publishes the concatenation of payload's slices without copying them:
  // the PUBLISH header and the slices go out in one gather write (TLS and
  // websockets copy). Each slice's owner is held until its bytes are
  // written; a null owner marks static data. QoS 0 completes once
  // written; while reconnecting it completes at once, with no error, and
  // is dropped.
  Token Publish(const std::string& topic, uint8_t qos, bool retained,
                base::Slices payload);
  // The same with one buffer, shared with the writer.
  Token Publish(const std::string& topic, uint8_t qos, bool retained,
                std::shared_ptr<const std::string> payload);

  // Disconnects with a quiesce of quiesceMs (DISCONNECT hand-over and write
  // each wait at most that long). Outside a handler it then waits for the
  // network thread to end: when it returns no handler runs, not even one
  // that had called Disconnect itself, so what handlers use may go. From a
  // handler it waits for nothing: the DISCONNECT goes out only if the
  // writer is idle, and the connection ends when the handler returns. A
  // second call sends nothing more, but waits the same way.
  void Disconnect(unsigned quiesceMs);

  bool IsConnected() const;

  // Asks the network thread to consult mayDeliver again. Any thread, never
  // waits, cheap when not paused. Call it once the reason mayDeliver said
  // no has gone (after making the change mayDeliver will see).
  void ResumeReading();

 private:
  class Impl;
  // A handle the network thread passes to handlers: it keeps the client's
  // state alive for as long as that thread runs, and disconnects nothing.
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl;
  bool owner = true;
};

}  // namespace drivlet::mqtt
