// The client's private half: the hub that owns the state, the routing
// table, the pending requests and the outbound queue (Client::Impl), and
// one run of the network thread (Client::Impl::Run). Only client.cc and
// client_run.cc include it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/mutex.h"
#include "mqtt/attempt.h"
#include "mqtt/backoff.h"
#include "mqtt/client.h"
#include "mqtt/link.h"
#include "mqtt/network_thread.h"
#include "mqtt/outbound.h"
#include "mqtt/session.h"

namespace drivlet::mqtt {

enum class State { kDisconnected, kConnecting, kConnected, kReconnecting };

// Thread-safe. Lock order: muLife, mu, the outbound queue's, muRoutes.
// Token states are leaves.
class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  explicit Impl(ClientOptions options);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Token Connect() EXCLUDES(muLife, mu);
  Token Subscribe(const std::string& filter, uint8_t qos,
                  MessageHandler handler) EXCLUDES(mu);
  Token Unsubscribe(const std::vector<std::string>& topics) EXCLUDES(mu);
  Token Publish(const std::string& topic, uint8_t qos, bool retained,
                base::Slices payload) EXCLUDES(mu);
  void Disconnect(unsigned quiesceMs) EXCLUDES(muLife, mu);
  bool IsConnected() const EXCLUDES(mu);
  void ResumeReading() EXCLUDES(mu);

 private:
  class Run;

  base::Error StateError() const REQUIRES(mu);
  // The latest a request may wait for room: now on the network thread,
  // which must never wait for itself.
  Outbound::Clock::time_point HandOverDeadline() const;
  // Makes run's writer look at the outbound queue.
  static void Wake(const std::shared_ptr<Run>& run, uint64_t link);

  // Where a request goes, once registered.
  struct Registration {
    base::Error err;            // the request fails with it at once
    bool reconnecting = false;  // err is the reconnection's
    uint16_t id = 0;            // its packet identifier; 0 for none
    std::shared_ptr<Run> run;
    uint64_t link = 0;
  };
  // In one step: checks the state, stores request (if any) under a new
  // packet identifier, registers a subscription's handler for its filter
  // (so it is in place before the broker can send the first message), and
  // takes the active run and link.
  Registration Register(std::optional<PendingRequest> request,
                        MessageHandler handler = nullptr)
      EXCLUDES(mu, muRoutes);
  // Hands packet, the request of kind that r registered, to r's link. A
  // packet that cannot be handed over fails: its pending request, or the
  // token of a QoS 0 publish (which succeeds when dropped because the
  // client is reconnecting).
  void HandOver(OutPacket packet, RequestKind kind, const Registration& r)
      EXCLUDES(mu);
  // Stops run, the active one taken out of active: inline on its own
  // thread (a handler), else posted. Its thread joins the stopped ones.
  void Stop(std::shared_ptr<Run> run) REQUIRES(muLife);
  // Waits for every stopped network thread except the caller's own; on a
  // network thread (a handler) it waits for none.
  void JoinThreads() EXCLUDES(muLife);

  const ClientOptions options;
  Outbound outbound;
  std::atomic<uint64_t> nextLinkId{0};
  // Set by the network thread before its last ask of mayDeliver when it
  // holds a PUBLISH back; ResumeReading clears it and wakes that thread.
  // Set first and asked after, against ResumeReading's clear and post:
  // either the network thread sees the change or ResumeReading sees the
  // flag.
  std::atomic<bool> readingHeld{false};

  // Serialises Connect's check and start against Disconnect's stop. Never
  // held while waiting for a thread, so a handler may take it.
  base::Mutex muLife ACQUIRED_BEFORE(mu);
  std::shared_ptr<NetworkThread> network GUARDED_BY(muLife);  // active's
  // Threads whose run was stopped, not yet joined: each ends once the
  // handler it runs, if any, returns.
  std::vector<std::shared_ptr<NetworkThread>> stopped GUARDED_BY(muLife);

  mutable base::Mutex mu;
  State state GUARDED_BY(mu) = State::kDisconnected;
  std::shared_ptr<Run> active GUARDED_BY(mu);  // the running network thread's
  PendingRequests pending GUARDED_BY(mu);

  base::Mutex muRoutes;
  Routes routes GUARDED_BY(muRoutes);
};

// One run of the network thread, from Connect to Disconnect: its
// io_context, the connection attempt, the link, keep-alive and the
// reconnection loop. Network thread only, so no lock, except where it
// takes the hub's.
class Client::Impl::Run final : public LinkHost {
 public:
  Run(Impl& impl, AttemptSettings settings);

  // The run whose network thread calls this, or null.
  static Run* Current();
  // The network thread's body: runs io until Shutdown.
  void Loop(Client& handle);

  void FirstAttempt(Token connected);
  void WakeWriter(uint64_t link);
  // Gives a held PUBLISH another chance (ResumeReading).
  void ResumeReading();
  // Fails everything in flight and stops io. Runs on the network thread,
  // from Disconnect (posted, or inline from a handler).
  void Shutdown();

  boost::asio::io_context io;

 private:
  // LinkHost.
  bool MayDeliver() override;
  void OnPublish(Link& link, const PublishView& publish,
                 const std::shared_ptr<const void>& body) override;
  void OnAck(PacketType type, uint16_t id) override;
  void OnSuback(const Suback& suback) override;
  void OnLost(Link& link, std::vector<Token> unwritten,
              const base::Error& cause) override;

  bool StartLink(Connection c, bool resubscribe);
  void Reconnect();
  void RetryAfter(std::chrono::milliseconds wait);

  static thread_local Run* current;

  Impl& impl;
  const AttemptSettings settings;
  const LinkSettings linkSettings;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::steady_timer reconnectTimer;
  Client* handle = nullptr;  // what handlers are given; set by Loop
  uint8_t keptLevel = 0;     // the protocol level that worked, or 0
  Backoff backoff;
  std::shared_ptr<Attempt> attempt;
  std::shared_ptr<Link> link;
  std::optional<Token> connectToken;
  std::chrono::steady_clock::time_point connectedAt;
  bool stopped = false;
  std::vector<Routes::HandlerPtr> matched;  // reused for every message
};

}  // namespace drivlet::mqtt
