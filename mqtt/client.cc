// The bus client: connection attempts, reader, writer, keep-alive and
// reconnection as step chains on one io_context thread, and ordered
// delivery on a thread of its own. A publisher that finds the writer idle
// may stand in for it (WriteDirect).
#include "mqtt/client.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/packet.h"
#include "mqtt/session.h"
#include "mqtt/topic.h"
#include "mqtt/transport.h"
#include "mqtt/uri.h"

namespace drivlet::mqtt {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- Client

namespace {

constexpr const char* kNotConnected = "not Connected";
constexpr const char* kReconnecting =
    "not Connected; re-establishing a lost connection";
constexpr const char* kPublishLost = "connection lost before Publish completed";
constexpr uint8_t kMqtt311 = 4;
constexpr uint8_t kMqtt31 = 3;
constexpr uint8_t kSubackFailure = 0x80;
// Control packets a link may have queued (acks still to be posted by the
// delivery thread included) before its reader stops: a broker that sends
// acknowledgements but never reads ours must not grow memory.
constexpr std::size_t kControlQueueLength = 64;
// The largest remaining length a packet can have.
constexpr std::size_t kMaxRemaining = 268435455;

enum class State { kDisconnected, kConnecting, kConnected, kReconnecting };

// The cause inside "network Error : %s" for a failed read or write.
std::string CauseText(const error_code& ec) {
  if (ec == net::error::eof) return "connection closed by broker";
  std::string text = ec.message();
  if (!text.empty()) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

base::Error NetworkError(std::string_view cause) {
  return base::Errorf("%s : %s", "network Error", cause);
}

base::Error RefusalError(uint8_t code) {
  switch (code) {
    case 1:
      return base::NewError("unacceptable protocol version");
    case 2:
      return base::NewError("identifier rejected");
    case 3:
      return base::NewError("server Unavailable");
    case 4:
      return base::NewError("bad user name or password");
    case 5:
      return base::NewError("not Authorized");
  }
  return base::Errorf("connection refused with return code %d", code);
}

// A packet handed to the writer. A PUBLISH's payload stays in the caller's
// buffer and goes out in the same gather write as its header; only a
// PUBLISH has one (empty for an empty message).
struct OutPacket {
  std::string head;
  std::shared_ptr<const std::string> payload;
  std::optional<Token> written;  // completed once the packet is written
  bool disconnect = false;       // the writer closes the link after it
  std::size_t sent = 0;          // bytes already written by a caller

  std::size_t Size() const {
    return head.size() + (payload ? payload->size() : 0);
  }
  // The bytes not yet sent, as at most two pieces.
  std::size_t Rest(iovec (&pieces)[2]) const {
    std::size_t n = 0;
    if (sent < head.size()) {
      pieces[n++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
    }
    if (payload && !payload->empty()) {
      std::size_t skip = sent > head.size() ? sent - head.size() : 0;
      pieces[n++] = {const_cast<char*>(payload->data()) + skip,
                     payload->size() - skip};
    }
    return n;
  }
};

// Writes what is left of p to fd without blocking; true once all of it is
// written. A full socket buffer or an error leaves the rest to the
// network thread's writer, which waits for room or reports the loss.
bool SendWithoutBlocking(int fd, OutPacket& p) {
  while (p.sent < p.Size()) {
    iovec pieces[2];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = p.Rest(pieces);
    ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p.sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One network connection and the state of its reader, writer and
// keep-alive. Used only on the io_context thread.
struct Link {
  Link(net::io_context& io, std::unique_ptr<Transport> transport,
       std::size_t maxPacketSize, uint64_t id)
      : id(id),
        transport(std::move(transport)),
        decoder(maxPacketSize),
        timer(io) {}

  const uint64_t id;
  std::unique_ptr<Transport> transport;
  PacketDecoder decoder;
  net::steady_timer timer;  // connect time-out, then the keep-alive tick
  bool dead = false;
  bool reading = false;
  bool paused = false;         // the delivery queue is full
  bool controlPaused = false;  // control is full (see ControlFull)
  bool writing = false;
  std::deque<OutPacket> control;  // pings, acks, resubscriptions: first
  std::size_t acksDue = 0;        // PUBLISHes delivered whose ack is not queued
  OutPacket current;              // being written
  Clock::time_point lastSent;
  Clock::time_point lastReceived;
  Clock::time_point pingSent;
  bool pingOutstanding = false;
};

// Whether l's reader must wait for its writer before reading more.
bool ControlFull(const Link& l) {
  return l.control.size() + l.acksDue >= kControlQueueLength;
}

// A received PUBLISH on its way to the delivery thread.
struct Delivery {
  Packet packet;
  uint64_t link = 0;  // acknowledgements go back on this link only
  // Matched when the packet was read: an unsubscribe taken later must not
  // reroute a message that arrived before it.
  std::vector<Routes::HandlerPtr> handlers;
};

// Wakes a thread that sleeps until another hands it work. A condition
// variable's waiter takes its mutex back marked as contended, which costs
// it a futex call at every unlock after a wake-up; a semaphore costs one
// call on each side, and none while the sleeper is busy.
class Wakeup {
 public:
  Wakeup() { sem_init(&sem, 0, 0); }
  ~Wakeup() { sem_destroy(&sem); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Post() { sem_post(&sem); }
  void Wait() {
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
  }

 private:
  sem_t sem;
};

// A connection attempt's outcome: the link on success; refused tells a
// CONNECT that got an answer other than acceptance (or none) from one that
// could not even be sent.
using TryHandler =
    std::function<void(base::Error err, std::shared_ptr<Link>, bool refused)>;
// A CONNECT waiting for its answer; done is cleared once it has run.
struct HandshakeState {
  TryHandler done;
};
using AttemptHandler =
    std::function<void(base::Error err, std::shared_ptr<Link>)>;

}  // namespace

// Lock order: muLife, then mu, then muDelivery. Token states are leaves.
class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  Impl(Client& owner, ClientOptions options)
      : owner(owner), options(std::move(options)), reconnectTimer(io) {}
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Token Connect();
  Token Subscribe(const std::string& filter, uint8_t qos,
                  MessageHandler handler);
  Token Unsubscribe(const std::vector<std::string>& topics);
  Token Publish(const std::string& topic, uint8_t qos, bool retained,
                std::shared_ptr<const std::string> payload);
  void Disconnect(unsigned quiesceMs);
  bool IsConnected() const;

 private:
  enum class HandOverResult { kHanded, kTimedOut, kLinkGone };

  // Caller threads.
  base::Error StateError() const;  // needs mu
  HandOverResult HandOver(std::unique_lock<std::mutex>& lock, OutPacket packet,
                          Clock::time_point deadline, bool needConnected);
  bool TakeKick();  // needs mu
  void Kick();
  // Releases lock and kicks the writer if the request just queued found
  // it idle; returns token.
  Token Queued(std::unique_lock<std::mutex>& lock, Token token);
  // Queued for a PUBLISH: on a link that allows it, an idle writer is
  // replaced by the calling thread writing the packet itself.
  Token QueuedPublish(std::unique_lock<std::mutex>& lock, Token token);
  void WriteDirect(std::unique_lock<std::mutex>& lock);  // needs mu
  // Completes the request id whose packet was not handed over (needs mu).
  void FailHandOver(uint16_t id, HandOverResult result,
                    PendingRequest::Kind kind, const char* timeoutText);
  void StartThreads();  // needs muLife
  void StopThreads();   // needs muLife
  void DeliveryLoop(uint64_t generation);
  std::vector<std::thread> TakeOrphans();  // needs muLife
  // Queues the ack of a delivered PUBLISH on its link.
  void SendOnLink(uint64_t linkId, std::string packet);

  // The io_context thread.
  void Attempt(AttemptHandler done);
  void Try(uint8_t level, TryHandler done);
  void Handshake(const std::shared_ptr<Link>& l,
                 const std::shared_ptr<HandshakeState>& hs, uint8_t level);
  void FinishHandshake(const std::shared_ptr<Link>& l,
                       const std::shared_ptr<HandshakeState>& hs,
                       base::Error err);
  void ReadConnack(const std::shared_ptr<Link>& l,
                   const std::shared_ptr<HandshakeState>& hs, bool first);
  void OnFirstAttempt(base::Error err, std::shared_ptr<Link> l);
  bool StartLink(const std::shared_ptr<Link>& l, bool resubscribe);
  void Drain(const std::shared_ptr<Link>& l);
  void ResumeIfRoom(const std::shared_ptr<Link>& l);
  bool OnPacket(const std::shared_ptr<Link>& l, Packet packet);
  void WriteNext(const std::shared_ptr<Link>& l);
  void OnWritten(const std::shared_ptr<Link>& l, const error_code& ec);
  void ArmKeepAlive(const std::shared_ptr<Link>& l);
  void CheckKeepAlive(const std::shared_ptr<Link>& l);
  // The last write on l, by the network thread or a caller.
  Clock::time_point LastSent(const Link& l);
  void Lose(std::shared_ptr<Link> l);
  void ReconnectAttempt();
  void ShutdownIo();

  Client& owner;
  const ClientOptions options;

  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread network;
  std::thread delivery;
  // Delivery threads stopped by a handler that disconnected: they end once
  // that handler returns, and are joined by the next Connect or by the
  // destructor (unless it runs on one of them). Guarded by muLife.
  std::vector<std::thread> orphans;

  // Used only on the io_context thread (or before it starts).
  net::steady_timer reconnectTimer;
  std::shared_ptr<Link> link;         // the established connection, if any
  std::shared_ptr<Link> handshaking;  // a connection waiting for CONNACK
  std::optional<Token> connectToken;
  Uri uri;
  std::string user;
  std::string password;
  uint8_t keptLevel = 0;  // protocol level that succeeded; 0 until then
  uint64_t epoch = 0;     // bumped at shutdown: older callbacks are stale
  uint64_t nextLinkId = 0;
  std::chrono::milliseconds backoff{0};

  // Serialises Connect and Disconnect, which start and join the threads.
  std::mutex muLife;
  bool threadsRunning = false;  // guarded by muLife

  mutable std::mutex mu;
  std::condition_variable writerRoom;  // requests shrank or the link changed
  State state = State::kDisconnected;  // guarded by mu
  uint64_t currentLink = 0;            // guarded by mu; 0: no writer
  std::deque<OutPacket> requests;      // guarded by mu; bounded
  // Set by the writer when it found nothing to write: it looks again only
  // when kicked. A request queued while it is clear is picked up by the
  // write in progress, so a busy writer is not posted to once per packet.
  bool writerIdle = true;  // guarded by mu
  // Direct writes. A thread that publishes while the writer is idle, on a
  // link whose transport allows it, writes the PUBLISH to the socket
  // itself (WriteDirect): the record's bytes are still in its core's
  // cache, and the network thread is not woken for every record. Whatever
  // the socket does not take at once is left in resume for the network
  // thread, which writes it before anything else. All guarded by mu.
  int directFd = -1;            // the current link's, or -1
  bool directWriting = false;   // a caller owns the wire; see directDone
  bool networkWaiting = false;  // WriteNext found the wire owned by a caller
  std::optional<OutPacket> resume;
  Clock::time_point directSent;        // the last direct write, for keep-alive
  std::condition_variable directDone;  // directWriting was cleared
  Routes routes;                       // guarded by mu
  PendingRequests pending;             // guarded by mu

  std::mutex muDelivery;
  Wakeup deliveryChanged;           // posted only while deliveryWaiting
  std::deque<Delivery> deliveries;  // guarded by muDelivery; bounded
  bool readerWaiting = false;       // guarded by muDelivery
  // The delivery thread sleeps (or is about to) on deliveryChanged. Whoever
  // clears this posts it, once; nobody posts while it is clear, so the
  // reader wakes the thread only when it sleeps, not for every packet.
  bool deliveryWaiting = false;  // guarded by muDelivery
  uint64_t waitingLink = 0;      // guarded by muDelivery
  // The delivery thread of this number runs; others end before taking
  // another message.
  uint64_t deliveryGeneration = 0;  // guarded by muDelivery
};

// ------------------------------------------------------- caller threads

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

// Waits, releasing mu, until the writer has room, and queues packet. Gives
// up at deadline, or when the link goes away (or, with needConnected, the
// client leaves the connected state) meanwhile.
Client::Impl::HandOverResult Client::Impl::HandOver(
    std::unique_lock<std::mutex>& lock, OutPacket packet,
    Clock::time_point deadline, bool needConnected) {
  const uint64_t linkId = currentLink;
  const std::size_t limit = std::max<std::size_t>(options.writerQueueLength, 1);
  auto gone = [&] {
    return currentLink != linkId || linkId == 0 ||
           (needConnected && state != State::kConnected);
  };
  bool ready = writerRoom.wait_until(
      lock, deadline, [&] { return gone() || requests.size() < limit; });
  if (gone()) return HandOverResult::kLinkGone;
  if (!ready) return HandOverResult::kTimedOut;
  requests.push_back(std::move(packet));
  return HandOverResult::kHanded;
}

// Whether a request just queued needs a kick; if so, the kick is taken.
bool Client::Impl::TakeKick() {
  if (!writerIdle) return false;
  writerIdle = false;
  return true;
}

Token Client::Impl::Queued(std::unique_lock<std::mutex>& lock, Token token) {
  bool kick = TakeKick();
  lock.unlock();
  if (kick) Kick();
  return token;
}

Token Client::Impl::QueuedPublish(std::unique_lock<std::mutex>& lock,
                                  Token token) {
  if (directFd < 0) return Queued(lock, token);
  if (TakeKick()) WriteDirect(lock);
  return token;
}

// Writes the PUBLISHes at the head of requests on the calling thread, with
// the wire taken from an idle writer. Stops at a packet of another kind,
// when the network thread wants the wire (for acks and pings, which go
// first), when the socket is full, or when the link goes away; then hands
// the wire back to the network thread, or leaves it idle.
void Client::Impl::WriteDirect(std::unique_lock<std::mutex>& lock) {
  const uint64_t linkId = currentLink;
  const int fd = directFd;
  auto live = [&] { return currentLink == linkId && directFd == fd; };
  directWriting = true;
  std::optional<OutPacket> cut;
  while (live() && !networkWaiting && !requests.empty() &&
         requests.front().payload) {
    OutPacket p = std::move(requests.front());
    requests.pop_front();
    lock.unlock();
    writerRoom.notify_all();
    const bool whole = SendWithoutBlocking(fd, p);
    if (whole && p.written) p.written->Complete({});
    lock.lock();
    if (p.sent > 0) directSent = Clock::now();
    if (!whole) {
      cut = std::move(p);
      break;
    }
  }
  directWriting = false;
  directDone.notify_all();
  if (!live()) {
    // Lose has failed the rest and reset the writer; this one was in hand.
    lock.unlock();
    if (cut && cut->written)
      cut->written->Complete(base::NewError(kPublishLost));
    return;
  }
  if (cut) resume = std::move(cut);
  if (resume || networkWaiting || !requests.empty()) {
    networkWaiting = false;
    lock.unlock();
    Kick();
    return;
  }
  writerIdle = true;
}

void Client::Impl::FailHandOver(uint16_t id, HandOverResult result,
                                PendingRequest::Kind kind,
                                const char* timeoutText) {
  if (std::optional<PendingRequest> r = pending.Take(id)) {
    r->token.Complete(result == HandOverResult::kTimedOut
                          ? base::NewError(timeoutText)
                          : ConnectionLostError(kind));
  }
}

void Client::Impl::Kick() {
  net::post(io, [this] {
    // A copy: the member is reset if the link is lost meanwhile.
    if (std::shared_ptr<Link> l = link) WriteNext(l);
  });
}

Token Client::Impl::Connect() {
  // Outside muLife: an orphan's handler may still call Disconnect.
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> life(muLife);
    ended = TakeOrphans();
  }
  for (auto& t : ended) t.join();
  std::lock_guard<std::mutex> life(muLife);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (state != State::kDisconnected) {
      return Token::Completed(base::NewError("already connected"));
    }
  }
  std::optional<Uri> parsed = ParseUri(options.broker);
  if (!parsed) {
    return Token::Completed(base::NewError("no servers defined to connect to"));
  }
  // User information in the URI wins over the configured credentials.
  std::string u = parsed->hasUser ? parsed->user : options.username;
  std::string p = parsed->hasPassword ? parsed->password : options.password;
  // A longer string would not fit its two-byte length prefix in CONNECT.
  // The password's text stays out of the error.
  const struct {
    const std::string& value;
    const char* name;
  } fields[] = {{options.clientId, "client identifier"},
                {u, "user name"},
                {p, "password"}};
  for (const auto& f : fields) {
    if (f.value.size() > kMaxStringLength) {
      return Token::Completed(
          base::Errorf("%s longer than %d bytes", f.name, kMaxStringLength));
    }
  }
  StartThreads();
  Token token = Token::Pending();
  {
    std::lock_guard<std::mutex> lock(mu);
    state = State::kConnecting;
  }
  net::post(io, [this, parsed = std::move(*parsed), u = std::move(u),
                 p = std::move(p), token]() mutable {
    uri = std::move(parsed);
    user = std::move(u);
    password = std::move(p);
    keptLevel = 0;
    connectToken = token;
    Attempt([this](base::Error err, std::shared_ptr<Link> l) {
      OnFirstAttempt(std::move(err), std::move(l));
    });
  });
  return token;
}

Token Client::Impl::Subscribe(const std::string& filter, uint8_t qos,
                              MessageHandler handler) {
  if (base::Error err = ValidateFilter(filter)) return Token::Completed(err);
  if (qos > 2) return Token::Completed(base::Errorf("invalid QoS %d", qos));
  std::unique_lock<std::mutex> lock(mu);
  if (base::Error err = StateError()) return Token::Completed(err);
  Token token = Token::Pending();
  PendingRequest request;
  request.kind = PendingRequest::Kind::kSubscribe;
  request.token = token;
  request.filter = filter;
  std::optional<uint16_t> id = pending.Add(request);
  if (!id) return Token::Completed(base::NewError("no message IDs available"));
  // The handler is in place before the broker can send the first message.
  pending.Find(*id)->routeSeq = routes.Add(filter, qos, std::move(handler));
  OutPacket packet{EncodeSubscribe(*id, filter, qos), nullptr, {}, false};
  auto result = HandOver(lock, std::move(packet),
                         Clock::now() + options.handOverTimeout, true);
  if (result != HandOverResult::kHanded) {
    FailHandOver(*id, result, PendingRequest::Kind::kSubscribe,
                 "subscribe was broken by timeout");
    return token;
  }
  return Queued(lock, token);
}

Token Client::Impl::Unsubscribe(const std::vector<std::string>& topics) {
  // Remaining length: the packet id, then each topic and its length.
  std::size_t remaining = 2;
  for (const auto& t : topics) {
    if (base::Error err = ValidateFilter(t)) return Token::Completed(err);
    remaining += 2 + t.size();
  }
  if (remaining > kMaxRemaining) {
    return Token::Completed(base::NewError("too many topics to unsubscribe"));
  }
  std::unique_lock<std::mutex> lock(mu);
  if (base::Error err = StateError()) return Token::Completed(err);
  if (topics.empty()) return Token::Completed();
  Token token = Token::Pending();
  PendingRequest request;
  request.kind = PendingRequest::Kind::kUnsubscribe;
  request.token = token;
  std::optional<uint16_t> id = pending.Add(request);
  if (!id) return Token::Completed(base::NewError("no message IDs available"));
  OutPacket packet{EncodeUnsubscribe(*id, topics), nullptr, {}, false};
  auto result = HandOver(lock, std::move(packet),
                         Clock::now() + options.handOverTimeout, true);
  if (result != HandOverResult::kHanded) {
    FailHandOver(*id, result, PendingRequest::Kind::kUnsubscribe,
                 "unsubscribe was broken by timeout");
    return token;
  }
  // From here on, messages on these topics go to the other matching
  // filters or to the default handler.
  for (const auto& t : topics) routes.Remove(t);
  return Queued(lock, token);
}

Token Client::Impl::Publish(const std::string& topic, uint8_t qos,
                            bool retained,
                            std::shared_ptr<const std::string> payload) {
  if (base::Error err = ValidateTopicName(topic)) return Token::Completed(err);
  if (qos > 2) return Token::Completed(base::Errorf("invalid QoS %d", qos));
  static const auto kEmpty = std::make_shared<const std::string>();
  if (!payload) payload = kEmpty;
  // Remaining length: topic, its length, a packet id and the payload.
  if (payload->size() > kMaxRemaining - 4 - topic.size()) {
    return Token::Completed(base::NewError("message too large to publish"));
  }
  std::unique_lock<std::mutex> lock(mu);
  // While reconnecting a QoS 0 message is dropped: it could not have been
  // delivered to anyone anyway, and callers must not be held up.
  if (state == State::kReconnecting && qos == 0) return Token::Completed();
  if (base::Error err = StateError()) return Token::Completed(err);
  Token token = Token::Pending();
  uint16_t id = 0;
  if (qos > 0) {
    PendingRequest request;
    request.kind = PendingRequest::Kind::kPublish;
    request.token = token;
    request.qos = qos;
    std::optional<uint16_t> got = pending.Add(request);
    if (!got) {
      return Token::Completed(base::NewError("no message IDs available"));
    }
    id = *got;
  }
  OutPacket packet{
      EncodePublishHeader(topic, qos, retained, false, id, payload->size()),
      std::move(payload),
      {},
      false};
  if (qos == 0) packet.written = token;
  auto result = HandOver(lock, std::move(packet),
                         Clock::now() + options.handOverTimeout, true);
  if (result != HandOverResult::kHanded) {
    base::Error err = result == HandOverResult::kTimedOut
                          ? base::NewError("publish was broken by timeout")
                      : state == State::kReconnecting && qos == 0
                          ? base::Error()
                          : base::NewError(kPublishLost);
    if (qos > 0) pending.Take(id);
    token.Complete(err);
    return token;
  }
  return QueuedPublish(lock, token);
}

void Client::Impl::Disconnect(unsigned quiesceMs) {
  std::lock_guard<std::mutex> life(muLife);
  const auto quiesce = std::chrono::milliseconds(quiesceMs);
  Token written = Token::Pending();
  bool handed = false;
  bool kick = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    bool wasConnected = state == State::kConnected;
    // From now on a loss of the closing link starts no reconnection.
    state = State::kDisconnected;
    writerRoom.notify_all();
    if (wasConnected) {
      OutPacket packet{EncodeDisconnect(), nullptr, written, true};
      handed = HandOver(lock, std::move(packet), Clock::now() + quiesce,
                        false) == HandOverResult::kHanded;
      kick = handed && TakeKick();
    }
  }
  if (handed) {
    if (kick) Kick();
    written.WaitFor(quiesce);
  }
  StopThreads();
}

bool Client::Impl::IsConnected() const {
  std::lock_guard<std::mutex> lock(mu);
  return state == State::kConnected;
}

Client::Impl::~Impl() {
  // The last owner may be an orphaned delivery thread itself.
  for (auto& t : orphans) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::vector<std::thread> Client::Impl::TakeOrphans() {
  std::vector<std::thread> out;
  for (auto it = orphans.begin(); it != orphans.end();) {
    if (it->get_id() == std::this_thread::get_id()) {
      ++it;
    } else {
      out.push_back(std::move(*it));
      it = orphans.erase(it);
    }
  }
  return out;
}

void Client::Impl::StartThreads() {
  if (threadsRunning) return;
  if (network.joinable()) network.join();
  if (delivery.joinable()) delivery.join();
  // Handlers run one at a time: a stopped delivery thread still inside
  // its handler finishes before the new one starts, unless that handler
  // is the caller.
  for (auto& t : TakeOrphans()) t.join();
  io.restart();
  work.emplace(net::make_work_guard(io));
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(muDelivery);
    generation = ++deliveryGeneration;
    readerWaiting = false;
    deliveryWaiting = false;
    deliveries.clear();
  }
  // The threads inherit this mask: SIGINT and SIGTERM go to the process's
  // signal watcher, never to one of them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  network = std::thread([this] {
    pthread_setname_np(pthread_self(), "mqtt-network");
    io.run();
  });
  // The delivery thread keeps the client's state alive: a handler that
  // disconnected may still be running when the Client is destroyed.
  delivery = std::thread([self = shared_from_this(), generation] {
    pthread_setname_np(pthread_self(), "mqtt-delivery");
    self->DeliveryLoop(generation);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  threadsRunning = true;
}

void Client::Impl::StopThreads() {
  if (!threadsRunning) return;
  threadsRunning = false;
  net::post(io, [this] { ShutdownIo(); });
  work.reset();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(muDelivery);
    ++deliveryGeneration;
    wake = deliveryWaiting;
    deliveryWaiting = false;
  }
  if (wake) deliveryChanged.Post();
  network.join();
  // A handler that disconnects would wait for itself here; its thread
  // ends once the handler returns.
  if (delivery.get_id() == std::this_thread::get_id()) {
    orphans.push_back(std::move(delivery));
  } else {
    delivery.join();
  }
}

void Client::Impl::DeliveryLoop(uint64_t generation) {
  const std::size_t limit =
      std::max<std::size_t>(options.deliveryQueueLength, 1);
  while (true) {
    Delivery d;
    uint64_t resume = 0;
    {
      std::unique_lock<std::mutex> lock(muDelivery);
      if (deliveryGeneration != generation) return;
      if (deliveries.empty()) {
        // A stopped thread has returned above: it never sleeps here, so
        // it cannot take a wake-up meant for its successor.
        deliveryWaiting = true;
        lock.unlock();
        deliveryChanged.Wait();
        continue;
      }
      d = std::move(deliveries.front());
      deliveries.pop_front();
      if (readerWaiting && deliveries.size() < limit) {
        readerWaiting = false;
        resume = waitingLink;
      }
    }
    if (resume != 0) {
      net::post(io, [this, resume] {
        std::shared_ptr<Link> l = link;
        if (l && l->id == resume && l->paused) {
          l->paused = false;
          Drain(l);
        }
      });
    }
    // The reader has checked this PUBLISH already.
    base::Result<PublishView> view =
        DecodePublish(d.packet.flags, d.packet.body);
    if (view.err) continue;
    const PublishView& p = view.value;
    Message msg{p.topic, p.payload, nullptr, p.qos, p.retained, p.duplicate};
    if (d.handlers.empty()) {
      if (options.defaultPublishHandler) {
        options.defaultPublishHandler(owner, msg);
      }
    } else {
      for (const auto& h : d.handlers) {
        if (*h) (*h)(owner, msg);
      }
    }
    if (p.qos == 1) SendOnLink(d.link, EncodeAck(PacketType::kPuback, p.id));
    if (p.qos == 2) SendOnLink(d.link, EncodeAck(PacketType::kPubrec, p.id));
  }
}

void Client::Impl::SendOnLink(uint64_t linkId, std::string packet) {
  net::post(io, [this, linkId, packet = std::move(packet)]() mutable {
    std::shared_ptr<Link> l = link;
    if (!l || l->id != linkId) return;
    if (l->acksDue > 0) --l->acksDue;
    l->control.push_back(OutPacket{std::move(packet), nullptr, {}, false});
    WriteNext(l);
    ResumeIfRoom(l);
  });
}

// ------------------------------------------------------ io_context thread

// One connection attempt: MQTT 3.1.1, then once MQTT 3.1 over a new
// connection if 3.1.1 was refused and no level has worked before.
void Client::Impl::Attempt(AttemptHandler done) {
  const uint8_t level = keptLevel != 0 ? keptLevel : kMqtt311;
  Try(level, [this, level, done](base::Error err, std::shared_ptr<Link> l,
                                 bool refused) {
    if (!err) {
      keptLevel = level;
      return done({}, std::move(l));
    }
    if (!refused || level != kMqtt311 || keptLevel != 0) {
      return done(std::move(err), nullptr);
    }
    Try(kMqtt31, [this, done](base::Error err, std::shared_ptr<Link> l, bool) {
      if (!err) keptLevel = kMqtt31;
      done(std::move(err), std::move(l));
    });
  });
}

void Client::Impl::Try(uint8_t level, TryHandler done) {
  const uint64_t e = epoch;
  DialOptions dial;
  dial.connectTimeout = options.connectTimeout;
  AsyncDial(io, uri, dial,
            [this, e, level, done = std::move(done)](
                base::Error cause, std::unique_ptr<Transport> transport) {
              if (e != epoch) {
                if (transport) transport->Close();
                return;
              }
              if (cause)
                return done(NetworkError(cause.Text()), nullptr, false);
              auto l =
                  std::make_shared<Link>(io, std::move(transport),
                                         options.maxPacketSize, ++nextLinkId);
              auto hs = std::make_shared<HandshakeState>();
              hs->done = std::move(done);
              Handshake(l, hs, level);
            });
}

void Client::Impl::Handshake(const std::shared_ptr<Link>& l,
                             const std::shared_ptr<HandshakeState>& hs,
                             uint8_t level) {
  handshaking = l;
  ConnectFields fields;
  if (level == kMqtt31) fields.protocolName = "MQIsdp";
  fields.level = level;
  fields.cleanSession = options.cleanSession;
  fields.keepAliveSeconds = static_cast<uint16_t>(
      std::min<long long>(options.keepAlive.count(), 65535));
  fields.clientId = options.clientId;
  fields.hasUser = !user.empty();
  fields.user = user;
  fields.hasPassword = !user.empty() && !password.empty();
  fields.password = password;
  auto connect = std::make_shared<std::string>(EncodeConnect(fields));

  l->timer.expires_after(options.connectTimeout);
  l->timer.async_wait([this, l, hs](const error_code& ec) {
    if (ec) return;
    FinishHandshake(l, hs,
                    NetworkError("no CONNACK within the connect time-out"));
  });
  l->writing = true;
  l->transport->AsyncWrite(
      {net::buffer(*connect)},
      [this, l, hs, connect](const error_code& ec, std::size_t) {
        l->writing = false;
        if (ec) return FinishHandshake(l, hs, NetworkError(CauseText(ec)));
        // The CONNACK may have been read before this write completed.
        if (link == l) WriteNext(l);
      });
  ReadConnack(l, hs, true);
}

// Ends the handshake once, whichever of reply, failure and time-out comes
// first.
void Client::Impl::FinishHandshake(const std::shared_ptr<Link>& l,
                                   const std::shared_ptr<HandshakeState>& hs,
                                   base::Error err) {
  if (!hs->done) return;
  TryHandler done = std::move(hs->done);
  hs->done = nullptr;
  l->timer.cancel();
  if (handshaking == l) handshaking.reset();
  if (err) {
    l->dead = true;
    l->transport->Close();
    return done(std::move(err), nullptr, true);
  }
  done({}, l, false);
}

void Client::Impl::ReadConnack(const std::shared_ptr<Link>& l,
                               const std::shared_ptr<HandshakeState>& hs,
                               bool first) {
  auto [space, size] = l->decoder.ReadSpace();
  char* start = space;
  l->transport->AsyncReadSome(
      net::buffer(space, size),
      [this, l, hs, first, start](const error_code& ec, std::size_t n) {
        if (!hs->done) return;
        if (ec) return FinishHandshake(l, hs, NetworkError(CauseText(ec)));
        // Judge the first packet by its type at once: a server that
        // speaks something else need not send a whole packet.
        if (first && static_cast<uint8_t>(start[0]) >> 4 !=
                         static_cast<uint8_t>(PacketType::kConnack)) {
          return FinishHandshake(
              l, hs, NetworkError("non-CONNACK first packet received"));
        }
        l->decoder.Commit(n);
        Packet packet;
        switch (l->decoder.Next(packet)) {
          case PacketDecoder::Status::kNeedMore:
            return ReadConnack(l, hs, false);
          case PacketDecoder::Status::kFailed:
            return FinishHandshake(l, hs,
                                   NetworkError(l->decoder.Error().Text()));
          case PacketDecoder::Status::kPacket:
            break;
        }
        base::Result<Connack> connack = DecodeConnack(packet.body);
        if (connack.err) {
          return FinishHandshake(l, hs, NetworkError(connack.err.Text()));
        }
        if (connack.value.returnCode != 0) {
          return FinishHandshake(l, hs, RefusalError(connack.value.returnCode));
        }
        FinishHandshake(l, hs, {});
      });
}

void Client::Impl::OnFirstAttempt(base::Error err, std::shared_ptr<Link> l) {
  if (!connectToken) return;
  Token token = *connectToken;
  connectToken.reset();
  if (err) {
    std::lock_guard<std::mutex> lock(mu);
    if (state == State::kConnecting) state = State::kDisconnected;
    token.Complete(std::move(err));
    return;
  }
  if (!StartLink(l, false)) {
    token.Complete(base::NewError(kNotConnected));
    return;
  }
  token.Complete({});
}

// Makes l the client's connection, unless the client was disconnected
// meanwhile (then l is closed). After a reconnection every registered
// filter is subscribed again, in registration order, before anything else.
bool Client::Impl::StartLink(const std::shared_ptr<Link>& l, bool resubscribe) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (state == State::kDisconnected) {
      l->dead = true;
      l->transport->Close();
      return false;
    }
    state = State::kConnected;
    currentLink = l->id;
    directFd = l->transport->DirectWriteFd();
    // Taken until WriteNext below has looked: no caller may write before
    // the resubscriptions.
    writerIdle = false;
    if (resubscribe) {
      for (const auto& sub : routes.Subscriptions()) {
        PendingRequest request;
        request.kind = PendingRequest::Kind::kSubscribe;
        request.token = Token::Pending();  // nobody waits for it
        request.filter = sub.filter;
        // A refusal removes this registration, unless Subscribe has
        // replaced it meanwhile.
        request.routeSeq = sub.seq;
        std::optional<uint16_t> id = pending.Add(request);
        if (!id) break;
        l->control.push_back(OutPacket{
            EncodeSubscribe(*id, sub.filter, sub.qos), nullptr, {}, false});
      }
    }
  }
  writerRoom.notify_all();
  link = l;
  Clock::time_point now = Clock::now();
  l->lastSent = now;
  l->lastReceived = now;
  l->pingOutstanding = false;
  ArmKeepAlive(l);
  WriteNext(l);
  Drain(l);
  return true;
}

// Frames what has been read, then reads more, unless the delivery queue
// is full (the reader waits until the delivery thread makes room) or the
// control queue is (it waits until the writer has sent some of it).
void Client::Impl::Drain(const std::shared_ptr<Link>& l) {
  while (!l->dead && !l->paused) {
    if (ControlFull(*l)) {
      l->controlPaused = true;
      return;
    }
    Packet packet;
    PacketDecoder::Status s = l->decoder.Next(packet);
    if (s == PacketDecoder::Status::kFailed) return Lose(l);
    if (s == PacketDecoder::Status::kNeedMore) break;
    l->lastReceived = Clock::now();
    if (!OnPacket(l, std::move(packet))) return Lose(l);
  }
  if (l->dead || l->paused || l->reading) return;
  l->reading = true;
  auto [space, size] = l->decoder.ReadSpace();
  l->transport->AsyncReadSome(net::buffer(space, size),
                              [this, l](const error_code& ec, std::size_t n) {
                                l->reading = false;
                                if (l->dead) return;
                                if (ec) return Lose(l);
                                l->decoder.Commit(n);
                                Drain(l);
                              });
}

void Client::Impl::ResumeIfRoom(const std::shared_ptr<Link>& l) {
  if (!l->controlPaused || l->dead || ControlFull(*l)) return;
  l->controlPaused = false;
  Drain(l);
}

// Handles one packet from the broker; false when it breaks the protocol.
bool Client::Impl::OnPacket(const std::shared_ptr<Link>& l, Packet packet) {
  switch (packet.type) {
    case PacketType::kPublish: {
      base::Result<PublishView> view = DecodePublish(packet.flags, packet.body);
      if (view.err) return false;
      std::vector<Routes::HandlerPtr> handlers;
      {
        std::lock_guard<std::mutex> lock(mu);
        handlers = routes.Match(view.value.topic);
      }
      // Its ack will take a place in control once the handlers have run.
      if (view.value.qos > 0) ++l->acksDue;
      const std::size_t limit =
          std::max<std::size_t>(options.deliveryQueueLength, 1);
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(muDelivery);
        deliveries.push_back(
            Delivery{std::move(packet), l->id, std::move(handlers)});
        if (deliveries.size() >= limit) {
          l->paused = true;
          readerWaiting = true;
          waitingLink = l->id;
        }
        // A thread still busy with an earlier message finds this one
        // before it sleeps again.
        wake = deliveryWaiting;
        deliveryWaiting = false;
      }
      if (wake) deliveryChanged.Post();
      return true;
    }
    case PacketType::kPuback:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback: {
      base::Result<uint16_t> id = DecodeAck(packet.type, packet.body);
      if (id.err) return false;
      std::lock_guard<std::mutex> lock(mu);
      PendingRequest* r = pending.Find(id.value);
      bool fits =
          r != nullptr &&
          (packet.type == PacketType::kUnsuback
               ? r->kind == PendingRequest::Kind::kUnsubscribe
               : r->kind == PendingRequest::Kind::kPublish &&
                     (packet.type == PacketType::kPuback ? r->qos == 1
                                                         : r->qos == 2));
      if (fits) pending.Take(id.value)->token.Complete({});
      return true;
    }
    case PacketType::kPubrec:
    case PacketType::kPubrel: {
      // The next step of a QoS 2 exchange: PUBREC is answered by PUBREL,
      // PUBREL by PUBCOMP.
      base::Result<uint16_t> id = DecodeAck(packet.type, packet.body);
      if (id.err) return false;
      const PacketType answer = packet.type == PacketType::kPubrec
                                    ? PacketType::kPubrel
                                    : PacketType::kPubcomp;
      l->control.push_back(
          OutPacket{EncodeAck(answer, id.value), nullptr, {}, false});
      WriteNext(l);
      return true;
    }
    case PacketType::kSuback: {
      base::Result<Suback> suback = DecodeSuback(packet.body);
      if (suback.err) return false;
      std::lock_guard<std::mutex> lock(mu);
      PendingRequest* r = pending.Find(suback.value.id);
      if (r == nullptr || r->kind != PendingRequest::Kind::kSubscribe) {
        return true;
      }
      PendingRequest request = std::move(*pending.Take(suback.value.id));
      if (suback.value.returnCodes[0] == kSubackFailure) {
        routes.RemoveRegistration(request.filter, request.routeSeq);
        request.token.Complete(
            base::NewError("subscription refused by broker"));
      } else {
        request.token.Complete({});
      }
      return true;
    }
    case PacketType::kPingresp:
      if (DecodePingresp(packet.body)) return false;
      l->pingOutstanding = false;
      return true;
    default:
      // CONNECT, a second CONNACK, SUBSCRIBE, UNSUBSCRIBE, PINGREQ or
      // DISCONNECT: not something a broker sends to a client.
      return false;
  }
}

void Client::Impl::WriteNext(const std::shared_ptr<Link>& l) {
  if (l->dead || l->writing) return;
  bool tookRequest = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (directWriting) {
      // The caller writing hands the wire back when it is done.
      networkWaiting = true;
      return;
    }
    if (resume && currentLink == l->id) {
      l->current = std::move(*resume);
      resume.reset();
    } else if (!l->control.empty()) {
      l->current = std::move(l->control.front());
      l->control.pop_front();
    } else if (!requests.empty() && currentLink == l->id) {
      l->current = std::move(requests.front());
      requests.pop_front();
      tookRequest = true;
    } else {
      writerIdle = true;
      return;
    }
    writerIdle = false;
  }
  if (tookRequest) writerRoom.notify_all();
  l->writing = true;
  iovec pieces[2];
  std::vector<net::const_buffer> buffers;
  for (std::size_t i = 0, n = l->current.Rest(pieces); i < n; ++i) {
    buffers.push_back(net::buffer(pieces[i].iov_base, pieces[i].iov_len));
  }
  l->transport->AsyncWrite(
      std::move(buffers),
      [this, l](const error_code& ec, std::size_t) { OnWritten(l, ec); });
}

void Client::Impl::OnWritten(const std::shared_ptr<Link>& l,
                             const error_code& ec) {
  l->writing = false;
  OutPacket done = std::move(l->current);
  l->current = OutPacket{};
  if (l->dead || ec) {
    if (done.written) done.written->Complete(base::NewError(kPublishLost));
    if (!l->dead) Lose(l);
    return;
  }
  l->lastSent = Clock::now();
  if (done.written) done.written->Complete({});
  if (done.disconnect) return Lose(l);
  WriteNext(l);
  ResumeIfRoom(l);
}

void Client::Impl::ArmKeepAlive(const std::shared_ptr<Link>& l) {
  if (options.keepAlive.count() <= 0) return;
  l->timer.expires_after(options.keepAliveCheck);
  l->timer.async_wait([this, l](const error_code& ec) {
    if (ec || l->dead) return;
    CheckKeepAlive(l);
  });
}

Clock::time_point Client::Impl::LastSent(const Link& l) {
  std::lock_guard<std::mutex> lock(mu);
  return std::max(l.lastSent, directSent);
}

void Client::Impl::CheckKeepAlive(const std::shared_ptr<Link>& l) {
  Clock::time_point now = Clock::now();
  if (l->pingOutstanding) {
    if (now - l->pingSent >= options.pingTimeout) return Lose(l);
  } else if (now - LastSent(*l) >= options.keepAlive ||
             now - l->lastReceived >= options.keepAlive) {
    l->pingOutstanding = true;
    l->pingSent = now;
    l->control.push_back(OutPacket{EncodePingreq(), nullptr, {}, false});
    WriteNext(l);
  }
  ArmKeepAlive(l);
}

// Ends l: closes it, fails what waited on it, and starts the reconnection
// if the client still wants to be connected.
void Client::Impl::Lose(std::shared_ptr<Link> l) {
  if (l->dead) return;
  l->dead = true;
  {
    // A caller writing to the socket finishes before it is closed, so it
    // never writes to a descriptor that has been reused.
    std::unique_lock<std::mutex> lock(mu);
    if (currentLink == l->id) {
      directFd = -1;
      directDone.wait(lock, [this] { return !directWriting; });
    }
  }
  l->transport->Close();
  l->timer.cancel();
  if (link == l) link.reset();
  std::vector<std::pair<Token, base::Error>> failed;
  // A write in progress may never report back: a disconnect stops the
  // io_context right after this.
  if (l->writing && l->current.written) {
    failed.emplace_back(*l->current.written, base::NewError(kPublishLost));
  }
  for (auto& p : l->control) {
    if (p.written)
      failed.emplace_back(*p.written, base::NewError(kPublishLost));
  }
  l->control.clear();
  bool reconnect = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (currentLink == l->id) {
      currentLink = 0;
      writerIdle = true;
      networkWaiting = false;
      if (resume && resume->written) {
        failed.emplace_back(*resume->written, base::NewError(kPublishLost));
      }
      resume.reset();
      for (auto& p : requests) {
        if (p.written) {
          failed.emplace_back(*p.written, base::NewError(kPublishLost));
        }
      }
      requests.clear();
      for (auto& r : pending.TakeAll()) {
        failed.emplace_back(r.token, ConnectionLostError(r.kind));
      }
    }
    if (state == State::kConnected) {
      state =
          options.autoReconnect ? State::kReconnecting : State::kDisconnected;
      reconnect = options.autoReconnect;
    }
  }
  writerRoom.notify_all();
  {
    std::lock_guard<std::mutex> lock(muDelivery);
    if (waitingLink == l->id) readerWaiting = false;
  }
  for (auto& [token, err] : failed) token.Complete(std::move(err));
  if (reconnect) {
    backoff = options.firstReconnectWait;
    ReconnectAttempt();
  }
}

void Client::Impl::ReconnectAttempt() {
  Attempt([this](base::Error err, std::shared_ptr<Link> l) {
    if (!err) {
      StartLink(l, true);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (state != State::kReconnecting) return;
    }
    reconnectTimer.expires_after(backoff);
    backoff = std::min(backoff * 2, options.maxReconnectInterval);
    reconnectTimer.async_wait([this, e = epoch](const error_code& ec) {
      if (ec || e != epoch) return;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (state != State::kReconnecting) return;
      }
      ReconnectAttempt();
    });
  });
}

// The last step on the io_context thread before Disconnect joins it.
void Client::Impl::ShutdownIo() {
  ++epoch;
  reconnectTimer.cancel();
  if (handshaking) {
    handshaking->dead = true;
    handshaking->transport->Close();
    handshaking->timer.cancel();
    handshaking.reset();
  }
  if (std::shared_ptr<Link> l = link) Lose(l);
  std::vector<PendingRequest> rest;
  {
    std::lock_guard<std::mutex> lock(mu);
    state = State::kDisconnected;
    currentLink = 0;
    directFd = -1;
    writerIdle = true;
    networkWaiting = false;
    resume.reset();
    requests.clear();
    rest = pending.TakeAll();
  }
  writerRoom.notify_all();
  for (auto& r : rest) r.token.Complete(ConnectionLostError(r.kind));
  if (connectToken) {
    connectToken->Complete(base::NewError(kNotConnected));
    connectToken.reset();
  }
  io.stop();
}

// ---------------------------------------------------------------- Client

Client::Client(ClientOptions options)
    : impl(std::make_shared<Impl>(*this, std::move(options))) {}

Client::~Client() { impl->Disconnect(0); }

Token Client::Connect() { return impl->Connect(); }

Token Client::Subscribe(const std::string& filter, uint8_t qos,
                        MessageHandler handler) {
  return impl->Subscribe(filter, qos, std::move(handler));
}

Token Client::Unsubscribe(const std::vector<std::string>& topics) {
  return impl->Unsubscribe(topics);
}

Token Client::Publish(const std::string& topic, uint8_t qos, bool retained,
                      std::shared_ptr<const std::string> payload) {
  return impl->Publish(topic, qos, retained, std::move(payload));
}

Token Client::Publish(const std::string& topic, uint8_t qos, bool retained,
                      base::Slices payload) {
  auto joined = std::make_shared<std::string>();
  joined->reserve(base::TotalSize(payload));
  for (const base::Slice& s : payload) joined->append(s.bytes);
  return Publish(topic, qos, retained,
                 std::shared_ptr<const std::string>(std::move(joined)));
}

void Client::Disconnect(unsigned quiesceMs) { impl->Disconnect(quiesceMs); }

bool Client::IsConnected() const { return impl->IsConnected(); }

}  // namespace drivlet::mqtt
