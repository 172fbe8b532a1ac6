// The network thread of the bus client: the first attempt, the
// transitions on connect and on loss, the reconnection loop, and the
// handler calls for each PUBLISH a link frames.
#include <utility>

#include "mqtt/client_impl.h"
#include "mqtt/packet.h"
#include "mqtt/texts.h"

namespace drivlet::mqtt {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

LinkSettings LinkSettingsOf(const ClientOptions& o) {
  LinkSettings s;
  s.keepAlive = o.keepAlive;
  s.keepAliveCheck = o.keepAliveCheck;
  s.pingTimeout = o.pingTimeout;
  return s;
}

// What an ended link leaves behind: gathered under the hub's lock,
// failed outside it.
class Losses {
 public:
  // Packets the link held but never wrote.
  void Unwritten(std::vector<Token> tokens) {
    for (auto& t : tokens) Fail(std::move(t), RequestKind::kPublish);
  }
  // What was still queued for link and every request awaiting an answer.
  void Take(Outbound& outbound, uint64_t link, PendingRequests& pending) {
    dropped = outbound.Close(link);
    for (auto& r : pending.TakeAll()) Fail(std::move(r.token), r.kind);
  }
  // Requests the writer never took drop their handlers even so
  // (unsubscriptions); then everything gathered fails.
  void Complete() {
    for (auto& p : dropped) {
      if (p.taken) p.taken();
      if (p.written) Fail(std::move(*p.written), RequestKind::kPublish);
    }
    for (auto& [token, kind] : failed) {
      token.Complete(ConnectionLostError(kind));
    }
  }

 private:
  void Fail(Token t, RequestKind kind) { failed.emplace_back(t, kind); }

  std::deque<OutPacket> dropped;
  std::vector<std::pair<Token, RequestKind>> failed;
};

}  // namespace

Client::Impl::Run::Run(Impl& impl, AttemptSettings settings)
    : impl(impl),
      settings(std::move(settings)),
      linkSettings(LinkSettingsOf(impl.options)),
      work(net::make_work_guard(io)),
      reconnectTimer(io),
      backoff(impl.options.firstReconnectWait,
              impl.options.maxReconnectInterval,
              impl.options.stableConnection) {}

thread_local Client::Impl::Run* Client::Impl::Run::current = nullptr;

Client::Impl::Run* Client::Impl::Run::Current() { return current; }

void Client::Impl::Run::Loop(Client& h) {
  handle = &h;
  current = this;
  io.run();
  current = nullptr;
  handle = nullptr;
}

void Client::Impl::Run::FirstAttempt(Token connected) {
  connectToken = connected;
  attempt =
      Attempt::Start(io, settings, 0, [this](base::Error err, Connection c) {
        attempt.reset();
        if (!connectToken) return;
        Token token = *connectToken;
        connectToken.reset();
        if (err) {
          {
            base::MutexLock lock(impl.mu);
            if (impl.state == State::kConnecting) {
              impl.state = State::kDisconnected;
            }
          }
          token.Complete(std::move(err));
          return;
        }
        keptLevel = c.level;
        token.Complete(StartLink(std::move(c), false)
                           ? base::Error()
                           : base::NewError(kNotConnected));
      });
}

// Makes c the client's link, unless the client was disconnected meanwhile
// (then c is closed). After a reconnection every registered filter is
// subscribed again, in registration order, before anything else.
bool Client::Impl::Run::StartLink(Connection c, bool resubscribe) {
  const uint64_t id = ++impl.nextLinkId;
  std::vector<OutPacket> first;
  {
    base::MutexLock lock(impl.mu);
    if (impl.state == State::kDisconnected) {
      c.transport->Close();
      return false;
    }
    impl.state = State::kConnected;
    impl.outbound.Open(id);
    if (resubscribe) {
      base::MutexLock routesLock(impl.muRoutes);
      for (const auto& sub : impl.routes.Subscriptions()) {
        PendingRequest request;
        request.kind = RequestKind::kSubscribe;
        request.token = Token::Pending();  // nobody waits for it
        request.filter = sub.filter;
        // A refusal removes this registration, unless Subscribe has
        // replaced it meanwhile.
        request.routeSeq = sub.seq;
        std::optional<uint16_t> got = impl.pending.Add(request);
        if (!got) break;
        first.push_back(OutPacket{EncodeSubscribe(*got, sub.filter, sub.qos)});
      }
    }
  }
  // Held here too: the link may end inside Start (bad bytes right after
  // the CONNACK), which drops the member.
  auto l =
      std::make_shared<Link>(io, std::move(c.transport), std::move(c.decoder),
                             impl.outbound, id, *this, linkSettings);
  link = l;
  connectedAt = Clock::now();
  if (impl.options.onConnected) impl.options.onConnected();
  l->Start(std::move(first));
  return true;
}

void Client::Impl::Run::WakeWriter(uint64_t id) {
  if (link && link->Id() == id) link->Write();
}

void Client::Impl::Run::ResumeReading() {
  if (link) link->ResumeDelivery();
}

bool Client::Impl::Run::MayDeliver() {
  const std::function<bool()>& may = impl.options.mayDeliver;
  if (!may || may()) return true;
  impl.readingHeld.store(true);
  if (!may()) return false;
  impl.readingHeld.store(false);
  return true;
}

void Client::Impl::Run::OnPublish(Link&, const PublishView& p,
                                  const std::shared_ptr<const void>& body) {
  {
    base::MutexLock lock(impl.muRoutes);
    impl.routes.Match(p.topic, matched);
  }
  Message msg{p.topic, p.payload, body, p.qos, p.retained, p.duplicate};
  if (matched.empty()) {
    if (impl.options.defaultPublishHandler) {
      impl.options.defaultPublishHandler(*handle, msg);
    }
    return;
  }
  // No handler can frame another message while these run: they run on
  // this thread, between two packets.
  for (const auto& h : matched) {
    if (*h) (*h)(*handle, msg);
  }
}

void Client::Impl::Run::OnAck(PacketType type, uint16_t id) {
  std::optional<PendingRequest> done;
  {
    base::MutexLock lock(impl.mu);
    PendingRequest* r = impl.pending.Find(id);
    bool fits =
        r != nullptr &&
        (type == PacketType::kUnsuback
             ? r->kind == RequestKind::kUnsubscribe
             : r->kind == RequestKind::kPublish &&
                   (type == PacketType::kPuback ? r->qos == 1 : r->qos == 2));
    if (fits) done = impl.pending.Take(id);
  }
  if (done) done->token.Complete({});
}

// Codes from 128 up refuse the subscription; any other grants it. Neither
// costs the connection.
void Client::Impl::Run::OnSuback(const Suback& s) {
  std::optional<PendingRequest> r;
  {
    base::MutexLock lock(impl.mu);
    PendingRequest* found = impl.pending.Find(s.id);
    if (found == nullptr || found->kind != RequestKind::kSubscribe) return;
    r = impl.pending.Take(s.id);
  }
  if (s.returnCodes.at(0) >= 0x80) {
    {
      base::MutexLock lock(impl.muRoutes);
      impl.routes.RemoveRegistration(r->filter, r->routeSeq);
    }
    r->token.Complete(base::NewError(kSubscriptionRefused));
  } else {
    r->token.Complete({});
  }
}

// Fails what waited on the link and, if the client still wants to be
// connected, starts the reconnection. A handler of the link has returned:
// it ran on this thread.
void Client::Impl::Run::OnLost(Link& l, std::vector<Token> unwritten,
                               const base::Error& cause) {
  Losses losses;
  losses.Unwritten(std::move(unwritten));
  bool reconnect = false;
  bool lost = false;
  {
    base::MutexLock lock(impl.mu);
    losses.Take(impl.outbound, l.Id(), impl.pending);
    if (impl.state == State::kConnected) {
      lost = true;
      reconnect = impl.options.autoReconnect;
      impl.state = reconnect ? State::kReconnecting : State::kDisconnected;
    }
  }
  if (link.get() == &l) link.reset();
  losses.Complete();
  if (lost && impl.options.onConnectionLost) {
    impl.options.onConnectionLost(cause);
  }
  if (!reconnect) return;
  std::chrono::milliseconds wait =
      backoff.AfterLoss(Clock::now() - connectedAt);
  if (wait.count() == 0) return Reconnect();
  RetryAfter(wait);
}

void Client::Impl::Run::Reconnect() {
  attempt = Attempt::Start(io, settings, keptLevel,
                           [this](base::Error err, Connection c) {
                             attempt.reset();
                             if (!err) {
                               StartLink(std::move(c), true);
                               return;
                             }
                             {
                               base::MutexLock lock(impl.mu);
                               if (impl.state != State::kReconnecting) return;
                             }
                             RetryAfter(backoff.AfterFailure());
                           });
}

void Client::Impl::Run::RetryAfter(std::chrono::milliseconds wait) {
  reconnectTimer.expires_after(wait);
  reconnectTimer.async_wait([this](const error_code& ec) {
    if (ec || stopped) return;
    {
      base::MutexLock lock(impl.mu);
      if (impl.state != State::kReconnecting) return;
    }
    Reconnect();
  });
}

void Client::Impl::Run::Shutdown() {
  if (stopped) return;
  stopped = true;
  reconnectTimer.cancel();
  if (attempt) {
    attempt->Cancel();
    attempt.reset();
  }
  Losses losses;
  if (link) {
    losses.Unwritten(link->Close());
    link.reset();
  }
  {
    base::MutexLock lock(impl.mu);
    // Unless a newer run (a Connect after this run ended) owns them now.
    if (!impl.active) {
      impl.state = State::kDisconnected;
      losses.Take(impl.outbound, impl.outbound.Link(), impl.pending);
    }
  }
  losses.Complete();
  if (connectToken) {
    connectToken->Complete(base::NewError(kNotConnected));
    connectToken.reset();
  }
  io.stop();
}

}  // namespace drivlet::mqtt
