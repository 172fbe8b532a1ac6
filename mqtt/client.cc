// The bus client's hub: its state, the public operations, and starting and
// stopping the network thread. What runs on that thread is in
// client_run.cc, the link in link.cc, the attempt in attempt.cc.
#include "mqtt/client.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "mqtt/client_impl.h"
#include "mqtt/packet.h"
#include "mqtt/texts.h"
#include "mqtt/topic.h"
#include "mqtt/uri.h"

namespace drivlet::mqtt {

namespace net = boost::asio;
using Clock = Outbound::Clock;

Client::Impl::Impl(ClientOptions options)
    : options(std::move(options)),
      outbound(this->options.writerQueueLength,
               this->options.writerQueueBytes) {}

// Every network thread has released this state already, so each has
// ended or is ending: the threads' own destructors join them (or detach
// the one this runs on).
Client::Impl::~Impl() = default;

base::Error Client::Impl::StateError() const {
  switch (state) {
    case State::kConnected:
      return {};
    case State::kReconnecting:
      return base::NewError(kReconnecting);
    case State::kDisconnected:
    case State::kConnecting:
      break;
  }
  return base::NewError(kNotConnected);
}

Clock::time_point Client::Impl::HandOverDeadline() const {
  Run* run = Run::Current();
  if (run != nullptr) return Clock::now();
  return Clock::now() + options.handOverTimeout;
}

Client::Impl::Registration Client::Impl::Register(
    std::optional<PendingRequest> request, MessageHandler handler) {
  Registration r;
  base::MutexLock lock(mu);
  r.reconnecting = state == State::kReconnecting;
  if ((r.err = StateError())) return r;
  if (request) {
    std::optional<uint16_t> got = pending.Add(*request);
    if (!got) {
      r.err = base::NewError(kNoMessageIds);
      return r;
    }
    r.id = *got;
    if (handler) {
      base::MutexLock routesLock(muRoutes);
      pending.Find(r.id)->routeSeq =
          routes.Add(request->filter, request->qos, std::move(handler));
    }
  }
  r.run = active;
  r.link = outbound.Link();
  return r;
}

void Client::Impl::HandOver(OutPacket packet, RequestKind kind,
                            const Registration& r) {
  std::optional<Token> unacknowledged;
  if (r.id == 0) unacknowledged = packet.written;
  Outbound::Pushed pushed =
      outbound.Push(std::move(packet), r.link, HandOverDeadline());
  if (pushed.result == Outbound::Result::kQueued) {
    if (pushed.wake) Wake(r.run, r.link);
    return;
  }
  const bool timedOut = pushed.result == Outbound::Result::kTimedOut;
  if (unacknowledged) {
    bool dropped = false;
    if (!timedOut) {
      base::MutexLock lock(mu);
      dropped = state == State::kReconnecting;
    }
    unacknowledged->Complete(timedOut  ? HandOverTimeoutError(kind)
                             : dropped ? base::Error()
                                       : ConnectionLostError(kind));
    return;
  }
  std::optional<PendingRequest> request;
  {
    base::MutexLock lock(mu);
    request = pending.Take(r.id);
  }
  if (!request) return;  // a loss has completed it already
  request->token.Complete(timedOut ? HandOverTimeoutError(kind)
                                   : ConnectionLostError(kind));
}

void Client::Impl::Wake(const std::shared_ptr<Run>& run, uint64_t link) {
  if (!run) return;
  // On its own thread (a handler publishing) the writer starts at once.
  if (Run::Current() == run.get()) return run->WakeWriter(link);
  Run* r = run.get();
  net::post(r->io, [r, link] { r->WakeWriter(link); });
}

Token Client::Impl::Connect() {
  // One delivery thread at a time: a run stopped from its own handler
  // ends first (unless this is that handler).
  JoinThreads();
  base::MutexLock life(muLife);
  {
    base::MutexLock lock(mu);
    if (state != State::kDisconnected) {
      return Token::Completed(base::NewError(kAlreadyConnected));
    }
  }
  std::optional<Uri> parsed = ParseUri(options.broker);
  if (!parsed) return Token::Completed(base::NewError(kNoServers));
  AttemptSettings settings;
  settings.clientId = options.clientId;
  Credentials credentials =
      CredentialsFor(*parsed, options.username, options.password);
  settings.user = std::move(credentials.user);
  settings.password = std::move(credentials.password);
  settings.uri = std::move(*parsed);
  settings.cleanSession = options.cleanSession;
  settings.keepAlive = options.keepAlive;
  settings.connectTimeout = options.connectTimeout;
  settings.maxPacketSize = options.maxPacketSize;
  // A longer string would not fit its two-byte length prefix in CONNECT.
  // The password's text stays out of the error.
  const struct {
    const std::string& value;
    const char* name;
  } fields[] = {{settings.clientId, "client identifier"},
                {settings.user, "user name"},
                {settings.password, "password"}};
  for (const auto& f : fields) {
    if (f.value.size() > kMaxStringLength) {
      return Token::Completed(
          base::Errorf("%s longer than %d bytes", f.name, kMaxStringLength));
    }
  }
  auto run = std::make_shared<Run>(*this, std::move(settings));
  Token token = Token::Pending();
  // A run that ended for good without a Disconnect (its first attempt
  // failed, or its link was lost with no reconnection) still has its
  // thread.
  std::shared_ptr<Run> ended;
  {
    base::MutexLock lock(mu);
    state = State::kConnecting;
    ended = std::exchange(active, run);
  }
  if (ended) Stop(std::move(ended));
  net::post(run->io, [r = run.get(), token] { r->FirstAttempt(token); });
  network = std::make_shared<NetworkThread>([self = shared_from_this(), run] {
    Client handle(self);
    run->Loop(handle);
  });
  return token;
}

void Client::Impl::Stop(std::shared_ptr<Run> run) {
  if (network) stopped.push_back(std::move(network));
  if (Run::Current() == run.get()) return run->Shutdown();
  Run* r = run.get();
  net::post(r->io, [r] { r->Shutdown(); });
}

void Client::Impl::JoinThreads() {
  // A handler must never wait for a thread: that thread may be waiting
  // for this one's handler to return.
  if (Run::Current() != nullptr) return;
  std::vector<std::shared_ptr<NetworkThread>> ending;
  {
    base::MutexLock life(muLife);
    ending = stopped;
  }
  for (const auto& t : ending) {
    if (!t->IsCurrent()) t->Join();
  }
  base::MutexLock life(muLife);
  stopped.erase(std::remove_if(stopped.begin(), stopped.end(),
                               [](const auto& t) { return t->Joined(); }),
                stopped.end());
}

Token Client::Impl::Subscribe(const std::string& filter, uint8_t qos,
                              MessageHandler handler) {
  if (base::Error err = ValidateFilter(filter)) return Token::Completed(err);
  if (qos > 2) return Token::Completed(base::Errorf("invalid QoS %d", qos));
  Token token = Token::Pending();
  PendingRequest request;
  request.kind = RequestKind::kSubscribe;
  request.token = token;
  request.filter = filter;
  request.qos = qos;
  Registration r = Register(request, std::move(handler));
  if (r.err) return Token::Completed(r.err);
  HandOver(OutPacket{EncodeSubscribe(r.id, filter, qos)},
           RequestKind::kSubscribe, r);
  return token;
}

Token Client::Impl::Unsubscribe(const std::vector<std::string>& topics) {
  for (const auto& t : topics) {
    if (base::Error err = ValidateFilter(t)) return Token::Completed(err);
  }
  if (UnsubscribeRemainingLength(topics) > kMaxRemainingLength) {
    return Token::Completed(base::NewError(kTooManyTopics));
  }
  Token token = Token::Pending();
  std::optional<PendingRequest> request;
  if (!topics.empty()) {
    request.emplace();
    request->kind = RequestKind::kUnsubscribe;
    request->token = token;
  }
  Registration r = Register(std::move(request));
  if (r.err || topics.empty()) return Token::Completed(r.err);
  // The handlers go when the writer takes the request (or the link ends
  // first): messages framed before that keep their handler, later ones go
  // to the other matching filters or to the default handler. A filter
  // subscribed again meanwhile keeps its new handler.
  std::vector<std::pair<std::string, uint64_t>> registrations;
  {
    base::MutexLock routesLock(muRoutes);
    for (const auto& t : topics) {
      if (std::optional<uint64_t> seq = routes.Registration(t)) {
        registrations.emplace_back(t, *seq);
      }
    }
  }
  OutPacket packet{EncodeUnsubscribe(r.id, topics)};
  packet.taken = [this, registrations = std::move(registrations)] {
    base::MutexLock routesLock(muRoutes);
    for (const auto& [filter, seq] : registrations) {
      routes.RemoveRegistration(filter, seq);
    }
  };
  HandOver(std::move(packet), RequestKind::kUnsubscribe, r);
  return token;
}

Token Client::Impl::Publish(const std::string& topic, uint8_t qos,
                            bool retained, base::Slices payload) {
  if (base::Error err = ValidateTopicName(topic)) return Token::Completed(err);
  if (qos > 2) return Token::Completed(base::Errorf("invalid QoS %d", qos));
  const std::size_t size = base::TotalSize(payload);
  if (PublishRemainingLength(topic, qos, size) > kMaxRemainingLength) {
    return Token::Completed(base::NewError(kMessageTooLarge));
  }
  Token token = Token::Pending();
  std::optional<PendingRequest> request;
  if (qos > 0) {
    request.emplace();
    request->kind = RequestKind::kPublish;
    request->token = token;
    request->qos = qos;
  }
  Registration r = Register(std::move(request));
  if (r.err) {
    // While reconnecting a QoS 0 message is dropped: it could not have
    // been delivered to anyone anyway, and callers must not be held up.
    return Token::Completed(qos == 0 && r.reconnecting ? base::Error() : r.err);
  }
  OutPacket packet{EncodePublishHeader(topic, qos, retained, false, r.id, size),
                   std::move(payload)};
  if (qos == 0) packet.written = token;
  HandOver(std::move(packet), RequestKind::kPublish, r);
  return token;
}

void Client::Impl::Disconnect(unsigned quiesceMs) {
  {
    base::MutexLock life(muLife);
    const auto quiesce = std::chrono::milliseconds(quiesceMs);
    bool wasConnected = false;
    uint64_t link = 0;
    std::shared_ptr<Run> run;
    {
      base::MutexLock lock(mu);
      wasConnected = state == State::kConnected;
      // From now on a loss of the closing link starts no reconnection.
      state = State::kDisconnected;
      run = std::move(active);
      link = outbound.Link();
    }
    // Requests still waiting for room give up; only DISCONNECT goes in.
    outbound.StopTaking();
    if (run && wasConnected) {
      Token written = Token::Pending();
      // A handler's DISCONNECT goes out only if the writer is idle: its
      // thread stops as soon as the handler returns.
      const bool onNetwork = Run::Current() == run.get();
      Outbound::Pushed pushed = outbound.Push(
          OutPacket{EncodeDisconnect(), {}, written, true}, link,
          onNetwork ? Clock::now() : Clock::now() + quiesce, true);
      if (pushed.result == Outbound::Result::kQueued) {
        if (pushed.wake) Wake(run, link);
        if (!onNetwork) written.WaitFor(quiesce);
      }
    }
    if (run) Stop(std::move(run));
  }
  // Outside muLife: the handler that runs now may call Connect or
  // Disconnect itself before it returns.
  JoinThreads();
}

bool Client::Impl::IsConnected() const {
  base::MutexLock lock(mu);
  return state == State::kConnected;
}

void Client::Impl::ResumeReading() {
  if (!readingHeld.exchange(false)) return;
  std::shared_ptr<Run> run;
  {
    base::MutexLock lock(mu);
    run = active;
  }
  if (!run) return;
  Run* r = run.get();
  net::post(r->io, [r] { r->ResumeReading(); });
}

// ---------------------------------------------------------------- Client

Client::Client(ClientOptions options)
    : impl(std::make_shared<Impl>(std::move(options))) {}

Client::Client(std::shared_ptr<Impl> impl)
    : impl(std::move(impl)), owner(false) {}

Client::~Client() {
  if (owner) impl->Disconnect(0);
}

Token Client::Connect() { return impl->Connect(); }

Token Client::Subscribe(const std::string& filter, uint8_t qos,
                        MessageHandler handler) {
  return impl->Subscribe(filter, qos, std::move(handler));
}

Token Client::Unsubscribe(const std::vector<std::string>& topics) {
  return impl->Unsubscribe(topics);
}

Token Client::Publish(const std::string& topic, uint8_t qos, bool retained,
                      base::Slices payload) {
  return impl->Publish(topic, qos, retained, std::move(payload));
}

Token Client::Publish(const std::string& topic, uint8_t qos, bool retained,
                      std::shared_ptr<const std::string> payload) {
  base::Slices slices;
  if (payload) slices.push_back(base::SliceOf(std::move(payload)));
  return impl->Publish(topic, qos, retained, std::move(slices));
}

void Client::Disconnect(unsigned quiesceMs) { impl->Disconnect(quiesceMs); }

bool Client::IsConnected() const { return impl->IsConnected(); }

void Client::ResumeReading() { impl->ResumeReading(); }

}  // namespace drivlet::mqtt
