// The transports against real peers: mosquitto on TCP, TLS, websocket and
// Unix-socket listeners, microsocks and tinyproxy. Each test opens a
// transport with AsyncDial and runs a raw CONNECT/CONNACK exchange over it.
#include "mqtt/transport.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "mqtt/uri.h"
#include "tests/testing/broker.h"
#include "tests/testing/net.h"
#include "tests/testing/pki.h"
#include "tests/testing/proxy.h"
#include "tests/testing/wire.h"

namespace drivlet::mqtt {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Far above any step on a loaded machine; only a hang reaches it.
constexpr auto kBound = 60s;

// Sets and clears environment variables for one test and puts the old
// values back afterwards. Every proxy variable starts cleared, so the
// machine's own settings never leak in.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : {"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                             "http_proxy", "HTTP_PROXY", "https_proxy",
                             "HTTPS_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      Unset(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved.count(name)) return;
    const char* v = getenv(name.c_str());
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved;
};

struct Dialled {
  bool finished = false;
  base::Error cause;
  std::unique_ptr<Transport> transport;
};

// Runs AsyncDial to its end on io.
Dialled Dial(net::io_context& io, const std::string& text,
             DialOptions options = {}) {
  Dialled out;
  std::optional<Uri> uri = ParseUri(NormaliseBrokerUri(text));
  if (!uri) {
    out.finished = true;
    out.cause = base::NewError("unparsable test uri " + text);
    return out;
  }
  AsyncDial(io, *uri, options,
            [&out](base::Error cause, std::unique_ptr<Transport> t) {
              EXPECT_FALSE(out.finished) << "dial handler ran twice";
              out.finished = true;
              out.cause = std::move(cause);
              out.transport = std::move(t);
            });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!out.finished && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(1s);
  }
  EXPECT_TRUE(out.finished) << "dial of " << text << " did not end";
  if (!out.finished) out.cause = base::NewError("dial did not end");
  return out;
}

// Drives a raw MQTT conversation over an open transport, one bounded
// step at a time.
class Conversation {
 public:
  Conversation(net::io_context& io, Transport& t) : io(io), t(t) {}

  // Writes buffers as one gather write.
  base::Error Write(std::vector<net::const_buffer> buffers) {
    std::optional<boost::system::error_code> done;
    t.AsyncWrite(std::move(buffers),
                 [&](boost::system::error_code ec, std::size_t) { done = ec; });
    if (!RunUntil([&] { return done.has_value(); })) {
      return base::NewError("write did not end");
    }
    if (*done) return base::NewError("write: " + done->message());
    return {};
  }

  // The next whole packet.
  base::Result<test::Bytes> Read() {
    for (;;) {
      test::Frame f = test::FramePacket(pending.data(), pending.size());
      if (f.kind == test::Frame::kMalformed) {
        return {{}, base::NewError("malformed packet")};
      }
      if (f.kind == test::Frame::kComplete) {
        test::Bytes packet(pending.begin(), pending.begin() + f.size);
        pending.erase(pending.begin(), pending.begin() + f.size);
        return {std::move(packet), {}};
      }
      std::optional<boost::system::error_code> done;
      std::size_t n = 0;
      t.AsyncReadSome(net::buffer(chunk),
                      [&](boost::system::error_code ec, std::size_t got) {
                        done = ec;
                        n = got;
                      });
      if (!RunUntil([&] { return done.has_value(); })) {
        return {{}, base::NewError("read did not end")};
      }
      pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
      if (*done) return {{}, base::NewError("read: " + done->message())};
    }
  }

  // CONNECT, then the CONNACK must accept.
  base::Error Handshake() {
    test::ConnectOptions connect;
    connect.clientId = "transport-test";
    test::Bytes packet = test::EncodeConnect(connect);
    if (base::Error err = Write({net::buffer(packet)})) return err;
    auto [connack, err] = Read();
    if (err) return err;
    if (connack != test::Bytes{0x20, 0x02, 0x00, 0x00}) {
      return base::NewError("unexpected CONNACK");
    }
    return {};
  }

 private:
  template <class Done>
  bool RunUntil(Done done) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(1s);
    }
    return done();
  }

  net::io_context& io;
  Transport& t;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(16384);
  test::Bytes pending;
};

// Dials text and runs the MQTT handshake over the transport.
base::Error DialAndHandshake(const std::string& text) {
  net::io_context io;
  Dialled d = Dial(io, text);
  if (d.cause) return d.cause;
  if (!d.transport) return base::NewError("no transport");
  base::Error err = Conversation(io, *d.transport).Handshake();
  d.transport->Close();
  return err;
}

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { close(fd); }
  int fd = -1;
  int port = 0;
};

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A one-connection peer on 127.0.0.1 that plays a script: for each step,
// read exactly `read` bytes (or up to `until`), then write `write`; after
// the last step it closes. For answers that real peers never give.
class ScriptedPeer {
 public:
  struct Step {
    size_t read;  // bytes to read; 0: read up to and including `until`
    std::string write;
    std::string until = "\r\n\r\n";
    // When set, computes what to write from what this step read.
    std::function<std::string(const std::string&)> respond;
  };
  explicit ScriptedPeer(std::vector<Step> script) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
    thread = std::thread([this, script = std::move(script)] { Play(script); });
  }
  ~ScriptedPeer() {
    shutdown(fd, SHUT_RDWR);  // ends a pending accept
    if (thread.joinable()) thread.join();
    close(fd);
  }
  // Everything read from the client.
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  int port = 0;

 private:
  void Play(const std::vector<Step>& script) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(kBound / 1ms)) != 1) return;
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    timeval tv{int(kBound / 1s), 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (const Step& step : script) {
      std::string got;
      bool complete = false;
      while (!complete) {
        char c;
        if (recv(conn, &c, 1, 0) != 1) break;
        got += c;
        complete = step.read
                       ? got.size() == step.read
                       : got.size() >= step.until.size() &&
                             got.compare(got.size() - step.until.size(),
                                         step.until.size(), step.until) == 0;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        received += got;
      }
      if (!complete) break;
      std::string out = step.respond ? step.respond(got) : step.write;
      if (send(conn, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
        break;
      }
    }
    close(conn);
  }

  int fd = -1;
  std::thread thread;
  std::mutex mu;
  std::string received;  // guarded by mu
};

class TransportTest : public ::testing::Test {
 protected:
  ScopedEnv env;
};

TEST_F(TransportTest, TcpSchemesReachTheBroker) {
  test::Broker broker;
  ASSERT_FALSE(broker.Start()) << "mosquitto did not start";
  for (const char* scheme : {"tcp://", "mqtt://", "TCP://", ""}) {
    SCOPED_TRACE(scheme);
    base::Error err = DialAndHandshake(scheme + broker.HostPort());
    EXPECT_FALSE(err) << err.Text();
  }
  // ":port" is the IPv4 loopback.
  base::Error err = DialAndHandshake(":" + std::to_string(broker.Port()));
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(TransportTest, UnixSocketReachesTheBroker) {
  test::BrokerOptions options;
  options.unixSocket = true;
  test::Broker broker(options);
  ASSERT_FALSE(broker.Start()) << "mosquitto did not start";
  base::Error err = DialAndHandshake("unix://" + broker.UnixPath());
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(TransportTest, OpeningFailuresNameTheirCause) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  // A port nobody listens on: bound by us, never listened on.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string closedPort = std::to_string(ntohs(addr.sin_port));

  const struct {
    std::string uri;
    std::string want;  // the whole cause
  } cases[] = {
      {"http://127.0.0.1:1883", "unknown protocol"},
      {"tcpx://127.0.0.1:1883", "unknown protocol"},
      {"tcp://127.0.0.1:" + closedPort, "connection refused"},
      {"ssl://127.0.0.1:" + closedPort, "connection refused"},
      {"ws://127.0.0.1:" + closedPort, "connection refused"},
      {"tcp://127.0.0.1", "missing port in address"},
      {"tls://127.0.0.1", "missing port in address"},
      {"tcp://:1883", "missing host in address"},
      {"unix:///nonexistent-dir/broker.sock", "no such file or directory"},
      {"unix://", "missing socket path"},
      {"unix:///" + std::string(200, 'x'), "socket path too long"},
      // The server takes the TCP connection and then says nothing.
      {"tls://" + Loopback(silent.port), "connect timed out"},
      {"ws://" + Loopback(silent.port), "connect timed out"},
      {"wss://" + Loopback(silent.port), "connect timed out"},
  };
  DialOptions options;
  options.connectTimeout = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    net::io_context io;
    Dialled d = Dial(io, c.uri, options);
    EXPECT_EQ(d.cause.Text(), c.want);
    EXPECT_EQ(d.transport, nullptr);
  }

  // A SOCKS5 proxy that takes the connection and then says nothing is
  // bounded by the same deadline, for plain and TLS brokers alike.
  for (const char* uri : {"tcp://broker:1883", "ssl://broker:8883"}) {
    SCOPED_TRACE(uri);
    ScopedEnv env;
    env.Set("all_proxy", "socks5h://" + Loopback(silent.port));
    net::io_context io;
    Dialled d = Dial(io, uri, options);
    EXPECT_EQ(d.cause.Text(), "connect timed out");
    EXPECT_EQ(d.transport, nullptr);
  }
  close(closed);
}

// TLS against mosquitto with certificates of a throwaway CA that
// SSL_CERT_FILE makes the trusted store.
class TlsTransportTest : public TransportTest {
 protected:
  static void SetUpTestSuite() {
    pki = new test::Pki();
    pkiErr = pki->Create();
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(pkiErr) << pkiErr.Text();
    env.Set("SSL_CERT_FILE", pki->Ca().cert);
  }
  static std::unique_ptr<test::Broker> StartBroker(const test::CertFiles& cert,
                                                   bool websocket = false) {
    test::BrokerOptions options;
    options.tlsCertFile = cert.cert;
    options.tlsKeyFile = cert.key;
    options.tlsCaFile = pki->Ca().cert;
    options.websocket = websocket;
    options.websocketTls = websocket;
    auto broker = std::make_unique<test::Broker>(options);
    base::Error err = broker->Start();
    EXPECT_FALSE(err) << err.Text();
    return err ? nullptr : std::move(broker);
  }

  static test::Pki* pki;
  static base::Error pkiErr;
};
test::Pki* TlsTransportTest::pki = nullptr;
base::Error TlsTransportTest::pkiErr;

TEST_F(TlsTransportTest, TlsSchemesVerifyAndConnect) {
  auto broker = StartBroker(pki->Server());
  ASSERT_NE(broker, nullptr);
  std::string port = std::to_string(broker->TlsPort());
  for (const char* scheme : {"ssl", "tls", "tcps", "mqtts", "mqtt+ssl"}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(std::string(scheme) + " " + host);
      base::Error err =
          DialAndHandshake(std::string(scheme) + "://" + host + ":" + port);
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

TEST_F(TlsTransportTest, BadCertificatesAreRefused) {
  const struct {
    const char* name;
    test::CertFiles (*cert)();
    const char* want;
  } cases[] = {
      {"wrong host", [] { return pki->WrongHost(); },
       "tls: certificate verify failed: IP address mismatch"},
      {"untrusted ca", [] { return pki->UntrustedServer(); },
       "tls: certificate verify failed: unable to get local issuer "
       "certificate"},
      {"expired", [] { return pki->Expired(); },
       "tls: certificate verify failed: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = StartBroker(c.cert(), /*websocket=*/true);
    ASSERT_NE(broker, nullptr);
    for (std::string uri : {"ssl://" + Loopback(broker->TlsPort()),
                            "wss://" + Loopback(broker->WssPort())}) {
      SCOPED_TRACE(uri);
      net::io_context io;
      Dialled d = Dial(io, uri);
      EXPECT_EQ(d.cause.Text(), c.want);
      EXPECT_EQ(d.transport, nullptr);
    }
  }
}

TEST_F(TlsTransportTest, HostNameIsChecked) {
  // The certificate names wrong.host.invalid only: a name that is not in
  // it fails even though the chain is trusted.
  auto broker = StartBroker(pki->WrongHost());
  ASSERT_NE(broker, nullptr);
  net::io_context io;
  Dialled d = Dial(io, "ssl://localhost:" + std::to_string(broker->TlsPort()));
  EXPECT_EQ(d.cause.Text(),
            "tls: certificate verify failed: hostname mismatch");
}

TEST_F(TlsTransportTest, NoTrustedRootsMeansNoConnection) {
  auto broker = StartBroker(pki->Server());
  ASSERT_NE(broker, nullptr);
  // The system store does not know the throwaway CA.
  env.Unset("SSL_CERT_FILE");
  net::io_context io;
  Dialled d = Dial(io, "ssl://" + Loopback(broker->TlsPort()));
  // OpenSSL names the broken link of the chain it was sent.
  EXPECT_EQ(d.cause.Text().rfind("tls: certificate verify failed: ", 0), 0u)
      << d.cause.Text();
}

TEST_F(TlsTransportTest, WebsocketsReachTheBroker) {
  auto broker = StartBroker(pki->Server(), /*websocket=*/true);
  ASSERT_NE(broker, nullptr);
  for (std::string uri :
       {"ws://" + Loopback(broker->WebsocketPort()),
        "ws://" + Loopback(broker->WebsocketPort()) + "/mqtt",
        "wss://" + Loopback(broker->WssPort()),
        "wss://localhost:" + std::to_string(broker->WssPort()) + "/mqtt"}) {
    SCOPED_TRACE(uri);
    base::Error err = DialAndHandshake(uri);
    EXPECT_FALSE(err) << err.Text();
  }
}

// A large PUBLISH, written as separate header and payload buffers, comes
// back from the broker whole over every kind of transport: the gather
// write and the reads across frames and records lose nothing. Plain
// sockets also read and write at once without waiting (the publish begins
// that way); the other transports say they cannot.
TEST_F(TlsTransportTest, LargePacketsRoundTrip) {
  test::BrokerOptions options;
  options.tlsCertFile = pki->Server().cert;
  options.tlsKeyFile = pki->Server().key;
  options.tlsCaFile = pki->Ca().cert;
  options.websocket = true;
  options.websocketTls = true;
  options.unixSocket = true;
  test::Broker broker(options);
  ASSERT_FALSE(broker.Start()) << "mosquitto did not start";
  test::Socks5Proxy proxy;
  ASSERT_FALSE(proxy.Start()) << "microsocks did not start";

  // mosquitto sends websocket clients about one 4 KB frame per 100 ms, so
  // the websocket cases stay smaller; they still span many frames.
  constexpr size_t kLarge = 1 << 20;
  constexpr size_t kWs = 48 << 10;
  const struct {
    std::string uri;
    bool socks;
    size_t size;
    bool now;  // reads and writes at once
  } cases[] = {
      {"tcp://" + broker.HostPort(), false, kLarge, true},
      {"ssl://localhost:" + std::to_string(broker.TlsPort()), false, kLarge,
       false},
      {"ws://" + Loopback(broker.WebsocketPort()), false, kWs, false},
      {"wss://" + Loopback(broker.WssPort()), false, kWs, false},
      {"unix://" + broker.UnixPath(), false, kLarge, true},
      {"tcp://" + broker.HostPort(), true, kLarge, true},
      {"tls://" + Loopback(broker.TlsPort()), true, kLarge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + (c.socks ? " through socks5" : ""));
    std::string payload(c.size, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(i * 7 + i / 251);
    }
    ScopedEnv inner;
    inner.Set("SSL_CERT_FILE", pki->Ca().cert);
    if (c.socks) inner.Set("all_proxy", proxy.Uri());
    net::io_context io;
    Dialled d = Dial(io, c.uri);
    ASSERT_FALSE(d.cause) << d.cause.Text();
    Conversation talk(io, *d.transport);
    ASSERT_FALSE(talk.Handshake());
    test::Bytes subscribe = test::EncodeSubscribe(1, "transport/big");
    ASSERT_FALSE(talk.Write({net::buffer(subscribe)}));
    auto [suback, err] = talk.Read();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(suback[0], 0x90);

    // Nothing is on its way now.
    char spare[16];
    boost::system::error_code nowEc;
    EXPECT_EQ(d.transport->ReadNow(net::buffer(spare), nowEc), 0u);
    EXPECT_EQ(nowEc, c.now ? net::error::would_block
                           : net::error::operation_not_supported);

    test::Bytes whole = test::EncodePublish("transport/big", payload);
    size_t header = whole.size() - payload.size();
    std::vector<net::const_buffer> buffers{net::buffer(whole.data(), header),
                                           net::buffer(payload)};
    size_t now = d.transport->WriteNow(buffers, nowEc);
    if (c.now) {
      EXPECT_FALSE(nowEc) << nowEc.message();
      EXPECT_GT(now, 0u);
    } else {
      EXPECT_EQ(nowEc, net::error::operation_not_supported);
      EXPECT_EQ(now, 0u);
    }
    if (now < header) {
      buffers[0] += now;
    } else {
      buffers.erase(buffers.begin());
      buffers[0] += now - header;
    }
    ASSERT_FALSE(talk.Write(buffers));
    auto [back, readErr] = talk.Read();
    ASSERT_FALSE(readErr) << readErr.Text();
    auto [fields, parseErr] = test::ParsePublish(back);
    ASSERT_FALSE(parseErr) << parseErr.Text();
    EXPECT_EQ(fields.topic, "transport/big");
    EXPECT_TRUE(fields.payload == payload) << "payload differs";
    d.transport->Close();
  }
}

TEST_F(TlsTransportTest, WebsocketsGoThroughTheHttpProxy) {
  auto broker = StartBroker(pki->Server(), /*websocket=*/true);
  ASSERT_NE(broker, nullptr);
  std::vector<int> allowed = {broker->WebsocketPort(), broker->WssPort()};
  test::HttpProxy open(allowed);
  ASSERT_FALSE(open.Start()) << "tinyproxy did not start";
  test::HttpProxy guarded(allowed, "rec", "pr0xy");
  ASSERT_FALSE(guarded.Start()) << "tinyproxy did not start";
  std::string guardedAt = "127.0.0.1:" + std::to_string(guarded.Port());

  std::string ws = "ws://" + Loopback(broker->WebsocketPort()) + "/mqtt";
  std::string wss =
      "wss://localhost:" + std::to_string(broker->WssPort()) + "/mqtt";
  const struct {
    test::HttpProxy* proxy;
    std::string proxyUri;
    std::string uri;
    std::string want;  // "" for success, else the start of the cause
  } cases[] = {
      {&open, open.Uri(), ws, ""},
      {&open, open.Uri(), wss, ""},
      {&guarded, guarded.Uri(), ws, ""},
      {&guarded, guarded.Uri(), wss, ""},
      {&guarded, "http://rec:wrong@" + guardedAt, ws,
       "http proxy: CONNECT refused: 401"},
      {&guarded, "http://" + guardedAt, wss,
       "http proxy: CONNECT refused: 407 Proxy Authentication Required"},
      // tinyproxy refuses CONNECT to a port it was not told about.
      {&open, open.Uri(), "ws://" + Loopback(broker->Port()),
       "http proxy: CONNECT refused: 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyUri + " " + c.uri);
    ScopedEnv inner;
    inner.Set("SSL_CERT_FILE", pki->Ca().cert);
    inner.Set("http_proxy", c.proxyUri);
    inner.Set("https_proxy", c.proxyUri);
    size_t before = c.proxy->LogText().size();
    if (c.want.empty()) {
      base::Error err = DialAndHandshake(c.uri);
      EXPECT_FALSE(err) << err.Text();
    } else {
      net::io_context io;
      Dialled d = Dial(io, c.uri);
      EXPECT_EQ(d.cause.Text().rfind(c.want, 0), 0u) << d.cause.Text();
      EXPECT_EQ(d.cause.Text().find("wrong"), std::string::npos);
    }
    // The proxy saw the tunnel being asked for.
    EXPECT_TRUE(c.proxy->WaitForLogAfter(before, "CONNECT"))
        << c.proxy->LogText().substr(before);
  }
}

// A proxy variable that names a dead proxy, with the broker listed in the
// no-proxy variable: the connection goes direct and works.
TEST_F(TlsTransportTest, NoProxyListedHostsGoDirect) {
  auto broker = StartBroker(pki->Server(), /*websocket=*/true);
  ASSERT_NE(broker, nullptr);
  std::string dead = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  env.Set("all_proxy", "socks5://" + dead);
  env.Set("http_proxy", "http://" + dead);
  env.Set("https_proxy", "http://" + dead);
  const std::string uris[] = {
      "tcp://" + broker->HostPort(),
      "ssl://localhost:" + std::to_string(broker->TlsPort()),
      "ws://" + Loopback(broker->WebsocketPort()),
      "wss://localhost:" + std::to_string(broker->WssPort()),
  };
  for (const char* noProxy : {"NO_PROXY", "no_proxy"}) {
    ScopedEnv inner;
    inner.Set("all_proxy", "socks5://" + dead);
    inner.Set("http_proxy", "http://" + dead);
    inner.Set("https_proxy", "http://" + dead);
    inner.Set("SSL_CERT_FILE", pki->Ca().cert);
    for (const std::string& uri : uris) {
      SCOPED_TRACE(std::string(noProxy) + " " + uri);
      inner.Set(noProxy, "example.org, 127.0.0.0/8,localhost");
      base::Error err = DialAndHandshake(uri);
      EXPECT_FALSE(err) << err.Text();
      // Without the entry the dead proxy is used, and fails.
      inner.Set(noProxy, "example.org");
      net::io_context io;
      Dialled d = Dial(io, uri);
      EXPECT_NE(d.cause.Text().find("proxy"), std::string::npos)
          << d.cause.Text();
    }
  }
}

TEST_F(TlsTransportTest, Socks5ProxyCarriesTcpAndTls) {
  auto broker = StartBroker(pki->Server());
  ASSERT_NE(broker, nullptr);
  test::Socks5Proxy proxy("rec", "s3cret");
  ASSERT_FALSE(proxy.Start()) << "microsocks did not start";

  const struct {
    std::string proxyUri;
    std::string uri;
    std::string seenByProxy;  // the target the proxy was asked for
  } cases[] = {
      {proxy.Uri(), "tcp://" + broker->HostPort(), broker->HostPort()},
      // socks5 resolves here and hands the proxy an address; socks5h
      // hands it the name.
      {proxy.Uri(), "mqtt://localhost:" + std::to_string(broker->Port()),
       Loopback(broker->Port())},
      {proxy.UriRemoteDns(),
       "tcp://localhost:" + std::to_string(broker->Port()),
       "localhost:" + std::to_string(broker->Port())},
      {proxy.UriRemoteDns(),
       "mqtts://localhost:" + std::to_string(broker->TlsPort()),
       "localhost:" + std::to_string(broker->TlsPort())},
      {proxy.Uri(), "ssl://" + Loopback(broker->TlsPort()),
       Loopback(broker->TlsPort())},
  };
  for (const char* var : {"all_proxy", "ALL_PROXY"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(var) + " " + c.proxyUri + " " + c.uri);
      ScopedEnv inner;
      inner.Set("SSL_CERT_FILE", pki->Ca().cert);
      inner.Set(var, c.proxyUri);
      size_t before = proxy.LogText().size();
      base::Error err = DialAndHandshake(c.uri);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(proxy.WaitForLogAfter(before, c.seenByProxy))
          << proxy.LogText().substr(before);
    }
  }
}

TEST_F(TlsTransportTest, Socks5FailuresNameTheirCause) {
  auto broker = StartBroker(pki->WrongHost());
  ASSERT_NE(broker, nullptr);
  test::Socks5Proxy proxy("rec", "s3cret");
  ASSERT_FALSE(proxy.Start()) << "microsocks did not start";
  std::string at = "127.0.0.1:" + std::to_string(proxy.Port());
  int deadPort = test::FreeLoopbackPort();

  const struct {
    std::string proxyUri;
    std::string uri;
    std::string want;
  } cases[] = {
      {"socks5://rec:wrong@" + at, "tcp://" + broker->HostPort(),
       "socks5: authentication failed"},
      {"socks5://" + at, "tcp://" + broker->HostPort(),
       "socks5: proxy requires authentication"},
      {"socks5://rec:s3cret@" + at,
       "tcp://127.0.0.1:" + std::to_string(deadPort),
       "socks5: connect 127.0.0.1:" + std::to_string(deadPort) +
           ": connection refused"},
      {"socks5://rec:s3cret@127.0.0.1:" + std::to_string(deadPort),
       "tcp://" + broker->HostPort(),
       "socks5 proxy 127.0.0.1:" + std::to_string(deadPort) +
           ": connection refused"},
      // The TLS check through the proxy is the direct one.
      {"socks5h://rec:s3cret@" + at, "ssl://" + Loopback(broker->TlsPort()),
       "tls: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxyUri + " " + c.uri);
    ScopedEnv inner;
    inner.Set("SSL_CERT_FILE", pki->Ca().cert);
    inner.Set("all_proxy", c.proxyUri);
    net::io_context io;
    Dialled d = Dial(io, c.uri);
    EXPECT_EQ(d.cause.Text(), c.want);
    // The proxy password never appears in a cause.
    EXPECT_EQ(d.cause.Text().find("s3cret"), std::string::npos);
    EXPECT_EQ(d.cause.Text().find("wrong"), std::string::npos);
  }
}

}  // namespace
}  // namespace drivlet::mqtt

namespace drivlet::mqtt {
namespace {

// Answers a real SOCKS5 server would not give: each fails with its own
// cause and never crashes or hangs; a well-formed answer leaves the stream
// exactly at the first byte behind it, and the bytes sent are the
// protocol's.
TEST_F(TransportTest, Socks5AnswersAreCheckedExactly) {
  const std::string noAuth("\x05\x00", 2);
  const std::string connack("\x20\x02\x00\x00", 4);
  const std::string success("\x05\x00\x00\x01\x7f\x00\x00\x01\x07\x5b", 10);
  // Greetings: version, methods ("no authentication", "user/password").
  const std::string greeting("\x05\x01\x00", 3);
  const std::string greetingAuth("\x05\x02\x00\x02", 4);
  // Request for 127.0.0.1:1883: version, command, reserved, type, 4 + 2.
  const std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01\x07\x5b", 10);
  // RFC 1929: version, "u", "pw".
  const std::string auth("\x01\x01u\x02pw", 6);
  const struct {
    const char* name;
    const char* userInfo;
    std::vector<ScriptedPeer::Step> script;
    std::string want;  // "" for success
    std::string sent;  // what the proxy must have received, on success
  } cases[] = {
      {"an HTTP server",
       "",
       {{greeting.size(), "HTTP/1.0 400 Bad Request\r\n\r\n"}},
       "socks5: proxy is not a SOCKS5 server"},
      {"closes after the greeting",
       "",
       {{greeting.size(), ""}},
       "socks5: connection closed by proxy"},
      {"wants authentication",
       "",
       {{greeting.size(), "\x05\xff"}},
       "socks5: proxy requires authentication"},
      {"picks a method not offered",
       "",
       {{greeting.size(), "\x05\x02"}},
       "socks5: no acceptable authentication method"},
      {"accepts none of ours",
       "u:pw@",
       {{greetingAuth.size(), "\x05\xff"}},
       "socks5: no acceptable authentication method"},
      {"rejects the credentials",
       "u:pw@",
       {{greetingAuth.size(), "\x05\x02"}, {auth.size(), "\x01\x01"}},
       "socks5: authentication failed"},
      {"refuses the target",
       "",
       {{greeting.size(), noAuth},
        {request.size(), std::string("\x05\x05\x00\x01", 4)}},
       "socks5: connect 127.0.0.1:1883: connection refused"},
      {"bad address type",
       "",
       {{greeting.size(), noAuth},
        {request.size(), std::string("\x05\x00\x00\x09\x00", 5)}},
       "socks5: malformed reply from proxy"},
      {"truncated reply",
       "",
       {{greeting.size(), noAuth},
        {request.size(), std::string("\x05\x00\x00\x01\x7f\x00", 6)}},
       "socks5: connection closed by proxy"},
      {"bound to an IPv4 address",
       "",
       {{greeting.size(), noAuth}, {request.size(), success + connack}},
       "",
       greeting + request},
      {"bound to a name",
       "",
       {{greeting.size(), noAuth},
        {request.size(),
         std::string("\x05\x00\x00\x03\x04host\x07\x5b", 11) + connack}},
       "",
       greeting + request},
      {"bound to an IPv6 address",
       "",
       {{greeting.size(), noAuth},
        {request.size(), std::string("\x05\x00\x00\x04", 4) +
                             std::string(16, '\x01') + "\x07\x5b" + connack}},
       "",
       greeting + request},
      {"with credentials",
       "u:pw@",
       {{greetingAuth.size(), "\x05\x02"},
        {auth.size(), std::string("\x01\x00", 2)},
        {request.size(), success + connack}},
       "",
       greetingAuth + auth + request},
      {"with credentials it does not need",
       "u:pw@",
       {{greetingAuth.size(), noAuth}, {request.size(), success + connack}},
       "",
       greetingAuth + request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    ASSERT_NE(peer.port, 0);
    ScopedEnv inner;
    inner.Set("all_proxy", std::string("socks5://") + c.userInfo +
                               "127.0.0.1:" + std::to_string(peer.port));
    net::io_context io;
    Dialled d = Dial(io, "tcp://127.0.0.1:1883");
    EXPECT_EQ(d.cause.Text(), c.want);
    if (!c.want.empty()) continue;
    ASSERT_NE(d.transport, nullptr);
    // The CONNACK the peer sent right behind its reply is the next thing
    // read.
    base::Error err = Conversation(io, *d.transport).Handshake();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(peer.Received(), c.sent);
  }
}

// The HTTP CONNECT request and the websocket upgrade as sent, and answers
// a real proxy or broker would not give.
TEST_F(TransportTest, HttpConnectAndUpgradeAnswersAreChecked) {
  const std::string tunnel = "HTTP/1.1 200 Connection established\r\n\r\n";
  const struct {
    const char* name;
    std::vector<ScriptedPeer::Step> script;
    std::string want;  // the start of the cause
  } cases[] = {
      {"proxy refuses",
       {{0, "HTTP/1.1 502 Bad Gateway\r\n\r\n"}},
       "http proxy: CONNECT refused: 502 Bad Gateway"},
      {"proxy closes", {{0, ""}}, "http proxy: connection closed by proxy"},
      {"proxy speaks no HTTP",
       {{0, "\x05\x00garbage\r\n\r\n"}},
       "http proxy: "},
      {"data before the upgrade",
       {{0, tunnel + "early"}},
       "http proxy: unexpected data after CONNECT answer"},
      {"broker declines the upgrade",
       {{0, tunnel},
        {0, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}},
       "websocket: upgrade declined: 404 Not Found"},
      {"broker closes", {{0, tunnel}, {0, ""}}, "websocket: "},
      {"bad accept key",
       {{0, tunnel},
        {0,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n"}},
       "websocket: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    ASSERT_NE(peer.port, 0);
    ScopedEnv inner;
    inner.Set("http_proxy",
              "http://u:p%40ss@127.0.0.1:" + std::to_string(peer.port));
    net::io_context io;
    Dialled d = Dial(io, "ws://broker.example:9001/mqtt?x=1");
    EXPECT_EQ(d.cause.Text().rfind(c.want, 0), 0u) << d.cause.Text();
    EXPECT_EQ(d.transport, nullptr);

    std::string sent = peer.Received();
    EXPECT_EQ(sent.rfind("CONNECT broker.example:9001 HTTP/1.1\r\n", 0), 0u)
        << sent;
    EXPECT_NE(sent.find("\r\nHost: broker.example:9001\r\n"),
              std::string::npos);
    // Basic "u:p@ss".
    EXPECT_NE(sent.find("\r\nProxy-Authorization: Basic dTpwQHNz\r\n"),
              std::string::npos);
    if (c.script.size() < 2) continue;
    size_t get = sent.find("GET /mqtt?x=1 HTTP/1.1\r\n");
    ASSERT_NE(get, std::string::npos) << sent;
    std::string upgrade = sent.substr(get);
    EXPECT_NE(upgrade.find("\r\nHost: broker.example:9001\r\n"),
              std::string::npos);
    EXPECT_NE(upgrade.find("\r\nSec-WebSocket-Protocol: mqtt\r\n"),
              std::string::npos);
    // No compression is offered, and the proxy credentials stay with the
    // proxy.
    EXPECT_EQ(upgrade.find("permessage-deflate"), std::string::npos);
    EXPECT_EQ(upgrade.find("Proxy-Authorization"), std::string::npos);
  }
}

// The 101 answer to a websocket upgrade request.
std::string AcceptUpgrade(const std::string& request) {
  const std::string field = "Sec-WebSocket-Key: ";
  size_t at = request.find(field);
  if (at == std::string::npos) return "HTTP/1.1 400 Bad Request\r\n\r\n";
  at += field.size();
  std::string key = request.substr(at, request.find("\r\n", at) - at) +
                    "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string accept;
  for (int i = 0; i < SHA_DIGEST_LENGTH; i += 3) {
    unsigned v = digest[i] << 16;
    if (i + 1 < SHA_DIGEST_LENGTH) v |= digest[i + 1] << 8;
    if (i + 2 < SHA_DIGEST_LENGTH) v |= digest[i + 2];
    accept += kAlphabet[v >> 18];
    accept += kAlphabet[(v >> 12) & 63];
    accept += i + 1 < SHA_DIGEST_LENGTH ? kAlphabet[(v >> 6) & 63] : '=';
    accept += i + 2 < SHA_DIGEST_LENGTH ? kAlphabet[v & 63] : '=';
  }
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Protocol: mqtt\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

// Each write is one masked binary frame, and the payloads of binary frames
// from the server, split or not, are read as one stream.
TEST_F(TransportTest, WebsocketPacketsTravelInBinaryFrames) {
  ScriptedPeer peer({
      {0, "", "\r\n\r\n", AcceptUpgrade},
      // FIN+binary, masked length 6, mask, payload.
      {2 + 4 + 6,
       // A whole binary frame, then a message split into a first frame
       // and a continuation.
       std::string("\x82\x02\x20\x02", 4) + std::string("\x02\x01\x00", 3) +
           std::string("\x80\x01\x00", 3)},
  });
  ASSERT_NE(peer.port, 0);
  net::io_context io;
  Dialled d = Dial(io, "ws://" + Loopback(peer.port) + "/mqtt");
  ASSERT_FALSE(d.cause) << d.cause.Text();
  Conversation talk(io, *d.transport);
  // A CONNACK-sized packet written as two buffers.
  const std::string head("\x10\x04", 2), body("MQTT", 4);
  ASSERT_FALSE(talk.Write({net::buffer(head), net::buffer(body)}));
  auto [packet, err] = talk.Read();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(packet, (test::Bytes{0x20, 0x02, 0x00, 0x00}));

  std::string sent = peer.Received();
  size_t end = sent.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string frame = sent.substr(end + 4);
  ASSERT_EQ(frame.size(), 12u);
  EXPECT_EQ(uint8_t(frame[0]), 0x82);  // FIN, binary
  EXPECT_EQ(uint8_t(frame[1]), 0x86);  // masked, 6 bytes
  std::string payload;
  for (size_t i = 0; i < 6; ++i)
    payload += char(frame[6 + i] ^ frame[2 + i % 4]);
  EXPECT_EQ(payload, head + body);
  d.transport->Close();
}

}  // namespace
}  // namespace drivlet::mqtt
