// Link: one established connection. Its framing reader (paused while the
// outbound queue or its own control queue is full, or while the host may
// not take a PUBLISH), its writer (control
// packets first, then the outbound queue), keep-alive, and the dispatch of
// each packet from the broker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/keep_alive.h"
#include "mqtt/outbound.h"
#include "mqtt/packet.h"
#include "mqtt/token.h"
#include "mqtt/transport.h"

namespace drivlet::mqtt {

class Link;

// What a link reports to the client. Called on the network thread.
class LinkHost {
 public:
  // Asked before each PUBLISH is handed to OnPublish. While false the link
  // holds that PUBLISH and reads nothing more (keep-alive goes on) until
  // ResumeDelivery finds it true.
  virtual bool MayDeliver() = 0;
  // A PUBLISH was framed: calls its handlers, with body holding payload's
  // bytes. The link acknowledges it afterwards as its QoS requires.
  virtual void OnPublish(Link& link, const PublishView& publish,
                         const std::shared_ptr<const void>& body) = 0;
  // A PUBACK, PUBCOMP or UNSUBACK for id.
  virtual void OnAck(PacketType type, uint16_t id) = 0;
  virtual void OnSuback(const Suback& suback) = 0;
  // The link has ended (a failed read or write, a protocol error, a ping
  // unanswered in time, or the broker's close after its DISCONNECT; a
  // QoS 0 or 1 PUBLISH that arrives between those is delivered, without
  // acknowledgement). Called once, with the transport closed already, the
  // tokens of packets the link held unwritten, and the cause ("network
  // Error : <cause>").
  virtual void OnLost(Link& link, std::vector<Token> unwritten,
                      const base::Error& cause) = 0;

 protected:
  ~LinkHost() = default;
};

struct LinkSettings {
  std::chrono::seconds keepAlive{30};  // 0: no keep-alive
  std::chrono::milliseconds keepAliveCheck{5000};
  std::chrono::milliseconds pingTimeout{10000};
  // Control packets (acks, pings) queued before the reader waits: a broker
  // that sends acknowledgements but never reads ours must not grow memory.
  std::size_t controlLength = 64;
  // The clock keep-alive reads (tests pass a fake one); empty: steady.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Network thread only; no lock. Lives as long as its operations: hold it
// by shared_ptr.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(boost::asio::io_context& io, std::unique_ptr<Transport> transport,
       std::unique_ptr<PacketDecoder> decoder, Outbound& outbound, uint64_t id,
       LinkHost& host, const LinkSettings& settings);

  // Starts the reader, the writer and keep-alive; first goes out before
  // anything from the outbound queue.
  void Start(std::vector<OutPacket> first);
  // Wakes the writer: it takes what the outbound queue holds.
  void Write();
  // Asks the host again about a held PUBLISH; delivers it and reads on
  // when the host may take it. Does nothing when nothing is held.
  void ResumeDelivery();
  // Ends the link without reporting it to the host (a disconnect). Returns
  // the tokens of packets it held that were not written.
  std::vector<Token> Close();

  uint64_t Id() const { return id; }

 private:
  void Drain();
  bool ReadNow();
  bool OnPacket(const Packet& packet);
  void Queue(OutPacket control);
  void OnWritten(const boost::system::error_code& ec);
  bool Finish(const boost::system::error_code& ec);
  void ResumeIfRoom();
  void ArmKeepAlive();
  void Fail(const base::Error& cause);
  bool Paused() const;
  std::chrono::steady_clock::time_point Now() const;

  const uint64_t id;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<PacketDecoder> decoder;
  Outbound& outbound;
  LinkHost& host;
  const LinkSettings settings;
  boost::asio::steady_timer timer;  // the keep-alive tick
  KeepAlive keepAlive;
  bool dead = false;
  bool reading = false;
  bool paused = false;  // the reader waits for room in a queue
  bool writing = false;
  // DISCONNECT written: nothing more is written, and what the broker still
  // sends is delivered until it closes the connection.
  bool closing = false;
  std::optional<Token> goodbye;  // DISCONNECT's, completed when the link ends
  // A PUBLISH framed while the host could not take it: it is the next
  // packet to dispatch, and nothing is read meanwhile.
  std::optional<Packet> held;
  std::deque<OutPacket> control;
  std::optional<OutPacket> current;  // being written
};

}  // namespace drivlet::mqtt
