// Self-checks of the shared test support, so that a broken fixture shows
// here and not as a puzzling failure in another area's tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testing/broker.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/pki.h"
#include "tests/testing/process.h"
#include "tests/testing/proxy.h"
#include "tests/testing/raw_client.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wire.h"

namespace drivlet::test {
namespace {

using std::chrono::milliseconds;

// A blocking loopback byte pipe for speaking a proxy's handshake by hand.
class Socket {
 public:
  explicit Socket(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  bool Ok() const { return fd >= 0; }
  void Write(const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(s.size()));
  }
  void Write(const Bytes& b) { Write(std::string(b.begin(), b.end())); }
  // Reads until n bytes arrived, the peer closed, or the bound passed.
  std::string Read(size_t n, milliseconds bound = kDefaultWait) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 1)
        break;
      char buf[4096];
      ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // Reads up to and including the blank line of an HTTP response head.
  std::string ReadHead() {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string c = Read(1);
      if (c.empty()) break;
      got += c;
    }
    return got;
  }

 private:
  int fd = -1;
};

TEST(WireTest, RemainingLengthMatchesTheProtocolsExamples) {
  const struct {
    size_t n;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xff, 0xff, 0x7f}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Hex(EncodeRemainingLength(c.n)), Hex(c.want));
  }
}

TEST(WireTest, FramePacketFindsWholePacketsOnly) {
  const struct {
    Bytes in;
    Frame::Kind kind;
    size_t size;
  } cases[] = {
      {{}, Frame::kIncomplete, 0},
      {{0xd0}, Frame::kIncomplete, 0},
      {{0xd0, 0x00}, Frame::kComplete, 2},
      {{0xd0, 0x00, 0xc0}, Frame::kComplete, 2},
      {{0x30, 0x03, 0x00, 0x01}, Frame::kIncomplete, 0},
      {{0x30, 0x80}, Frame::kIncomplete, 0},
      {{0x30, 0xff, 0xff, 0xff, 0xff, 0x01}, Frame::kMalformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    Frame f = FramePacket(c.in.data(), c.in.size());
    EXPECT_EQ(f.kind, c.kind);
    if (c.kind == Frame::kComplete) {
      EXPECT_EQ(f.size, c.size);
    }
  }
}

TEST(WireTest, ConnectAndPublishParseBackWhatWasEncoded) {
  ConnectOptions o;
  o.clientId = "dv";
  o.userName = "u";
  o.password = "p";
  o.keepAlive = 30;
  // Golden bytes of this CONNECT, written out from the 3.1.1 layout.
  const Bytes golden = {0x10, 0x14, 0x00, 0x04, 'M',  'Q',  'T', 'T',
                        0x04, 0xc2, 0x00, 0x1e, 0x00, 0x02, 'd', 'v',
                        0x00, 0x01, 'u',  0x00, 0x01, 'p'};
  EXPECT_EQ(Hex(EncodeConnect(o)), Hex(golden));
  auto [c, err] = ParseConnect(golden);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.clientId, "dv");
  EXPECT_EQ(c.userName.value_or(""), "u");
  EXPECT_EQ(c.password.value_or(""), "p");
  EXPECT_TRUE(c.CleanSession());

  auto [p, perr] = ParsePublish(EncodePublish("a/b", "xyz", 1, true, 7));
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(p.topic, "a/b");
  EXPECT_EQ(p.payload, "xyz");
  EXPECT_EQ(p.qos, 1);
  EXPECT_TRUE(p.retain);
  EXPECT_EQ(p.packetId, 7);

  Bytes cut = golden;
  cut[1] = 0x05;
  cut.resize(7);
  EXPECT_TRUE(ParseConnect(cut).err);
}

TEST(ProcessTest, CapturesStreamsStatusAndEnvironment) {
  RunResult r = RunProgram({"sh",
                            {"-c", "echo out-$A; echo err-$B >&2; exit 3"},
                            {"A=1", "B=2", "PATH=/usr/bin:/bin"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.status.ExitedWith(3)) << r.status.Describe();
  EXPECT_EQ(r.out, "out-1\n");
  EXPECT_EQ(r.errText, "err-2\n");

  ProcessOptions inherit{"sh", {"-c", "echo ${HOME:-none}-${A:-unset}"}};
  inherit.inheritEnv = true;
  inherit.unsetEnv = {"HOME"};
  inherit.env = {"A=set"};
  r = RunProgram(inherit);
  EXPECT_EQ(r.out, "none-set\n");

  r = RunProgram({"no-such-program-here"});
  EXPECT_TRUE(r.err);
}

TEST(ProcessTest, WaitIsBoundedAndSignalsAreReported) {
  Process p;
  ASSERT_FALSE(p.Start({"sleep", {"60"}}));
  EXPECT_FALSE(p.Wait(milliseconds(50)));
  EXPECT_TRUE(p.Running());
  ASSERT_FALSE(p.Signal(SIGINT));
  auto s = p.Wait();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->KilledBy(SIGINT)) << s->Describe();
  EXPECT_FALSE(p.Running());
  EXPECT_TRUE(p.Signal(SIGTERM));  // reaped: no stray signal to a reused pid

  // A stopped child still ends on Stop.
  Process q;
  ASSERT_FALSE(q.Start({"sleep", {"60"}}));
  ASSERT_FALSE(q.Signal(SIGSTOP));
  auto t = q.Stop();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->KilledBy(SIGTERM)) << t->Describe();
}

TEST(ProcessTest, WaitForStderrSeesTextAsItArrives) {
  Process p;
  ASSERT_FALSE(
      p.Start({"sh", {"-c", "echo ready >&2; exec sleep 60"}, {}, true}));
  EXPECT_TRUE(p.WaitForStderr("ready"));
  EXPECT_FALSE(p.WaitForStdout("never", milliseconds(50)));
}

TEST(TempDirTest, FilesGoWithTheDirectory) {
  std::string path;
  {
    TempDir d("self");
    ASSERT_FALSE(d.Path().empty());
    path = d.Path();
    ASSERT_TRUE(WriteFile(d.File("a"), "text"));
    EXPECT_EQ(ReadFile(d.File("a")), "text");
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(BrokerTest, DeliversAndRestartsOnTheSamePort) {
  Broker b;
  ASSERT_FALSE(b.Start()) << b.LogText();
  RawClient sub, pub;
  ASSERT_FALSE(sub.Connect(b.Port(), {"sub"}));
  ASSERT_FALSE(sub.Subscribe("t/#"));
  ASSERT_FALSE(pub.Connect(b.Port(), {"pub"}));
  ASSERT_FALSE(pub.Publish("t/1", "hello"));
  auto [m, err] = sub.ReadPublish();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.topic, "t/1");
  EXPECT_EQ(m.payload, "hello");
  EXPECT_TRUE(b.WaitForLog("New client connected"));
  EXPECT_TRUE(b.WaitForLog("sub"));

  int port = b.Port();
  pid_t before = b.Pid();
  ASSERT_FALSE(b.Restart()) << b.LogText();
  EXPECT_EQ(b.Port(), port);
  EXPECT_NE(b.Pid(), before);
  EXPECT_TRUE(sub.ReadPublish().err);  // the old connection ended
  RawClient again;
  EXPECT_FALSE(again.Connect(b.Port(), {"again"}));
}

TEST(BrokerTest, PausedBrokerAcceptsButDoesNotAnswer) {
  Broker b;
  ASSERT_FALSE(b.Start()) << b.LogText();
  ASSERT_FALSE(b.Pause());
  RawClient c;
  EXPECT_TRUE(c.Connect(b.Port(), {"c"}, milliseconds(300)));
  ASSERT_FALSE(b.Resume());
  RawClient d;
  EXPECT_FALSE(d.Connect(b.Port(), {"d"}));
}

TEST(BrokerTest, PasswordFileAndExtraListeners) {
  BrokerOptions o;
  o.users = {{"user", "secret"}};
  o.allowAnonymous = false;
  o.websocket = true;
  o.unixSocket = true;
  Broker b(o);
  ASSERT_FALSE(b.Start()) << b.LogText();
  EXPECT_GT(b.WebsocketPort(), 0);
  EXPECT_TRUE(WaitForUnixSocket(b.UnixPath()));

  const struct {
    std::optional<std::string> user, password;
    bool ok;
  } cases[] = {
      {"user", "secret", true},
      {"user", "wrong", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.value_or("(none)"));
    ConnectOptions co;
    co.clientId = "pw";
    co.userName = c.user;
    co.password = c.password;
    RawClient r;
    EXPECT_EQ(!r.Connect(b.Port(), co), c.ok);
  }

  Socket ws(b.WebsocketPort());
  ASSERT_TRUE(ws.Ok());
  ws.Write(
      "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
  EXPECT_NE(ws.ReadHead().find(" 101 "), std::string::npos);
}

TEST(PkiTest, CertificatesVerifyOnlyWhereTheyShould) {
  Pki pki;
  ASSERT_FALSE(pki.Create());
  const struct {
    const char* name;
    CertFiles cert;
    std::string ca;
    bool ok;
  } cases[] = {
      {"server", pki.Server(), pki.Ca().cert, true},
      {"wrong host", pki.WrongHost(), pki.Ca().cert, false},
      {"expired", pki.Expired(), pki.Ca().cert, false},
      {"untrusted", pki.UntrustedServer(), pki.Ca().cert, false},
      {"untrusted, own CA", pki.UntrustedServer(), pki.UntrustedCa().cert,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r =
        RunProgram({"openssl",
                    {"verify", "-CAfile", c.ca, "-verify_ip", "127.0.0.1",
                     "-verify_hostname", "localhost", c.cert.cert},
                    {},
                    true});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.status.ExitedWith(0), c.ok) << r.out << r.errText;
  }
}

TEST(PkiTest, BrokerServesTls) {
  Pki pki;
  ASSERT_FALSE(pki.Create());
  BrokerOptions o;
  o.tlsCertFile = pki.Server().cert;
  o.tlsKeyFile = pki.Server().key;
  o.tlsCaFile = pki.Ca().cert;
  o.websocketTls = true;
  Broker b(o);
  ASSERT_FALSE(b.Start()) << b.LogText();
  ASSERT_GT(b.WssPort(), 0);
  RunResult r = RunProgram(
      {"openssl",
       {"s_client", "-connect", "127.0.0.1:" + std::to_string(b.TlsPort()),
        "-CAfile", pki.Ca().cert, "-verify_return_error", "-verify_ip",
        "127.0.0.1", "-brief"},
       {},
       true});
  EXPECT_NE(r.errText.find("Verification: OK"), std::string::npos)
      << r.out << r.errText;
}

TEST(FakeBrokerTest, ScriptsEachConnectionAndRecordsPackets) {
  FakeBroker f;
  ASSERT_FALSE(f.Start());
  ConnectionScript refuse;
  refuse.connackCode = 1;
  f.SetScript(0, refuse);
  ConnectionScript accept;
  accept.subackCodes = {{"no/#", 0x80}};
  accept.answerPingreq = false;
  f.SetScript(1, accept);

  RawClient a;
  ConnectOptions o{"fake"};
  EXPECT_EQ(a.Connect(f.Port(), o).Text(), "CONNACK return code 1");
  EXPECT_TRUE(f.WaitForClose(0));

  RawClient b;
  o.protocolName = "MQIsdp";
  o.level = 3;
  ASSERT_FALSE(b.Connect(f.Port(), o));
  EXPECT_FALSE(b.Subscribe("yes/#", 1));
  EXPECT_TRUE(b.Subscribe("no/#"));
  ASSERT_FALSE(b.Send(EncodePingreq()));
  EXPECT_TRUE(b.ReadPacket(milliseconds(200)).err);

  auto connect = f.WaitForPacketType(1, kConnect);
  ASSERT_TRUE(connect);
  auto [fields, err] = ParseConnect(connect->bytes);
  ASSERT_FALSE(err);
  EXPECT_EQ(fields.protocolName, "MQIsdp");
  EXPECT_EQ(fields.level, 3);
  ASSERT_TRUE(f.WaitForPacketType(1, kPingreq));

  ASSERT_FALSE(f.Publish(1, "down", "payload"));
  auto [m, merr] = b.ReadPublish();
  ASSERT_FALSE(merr);
  EXPECT_EQ(m.payload, "payload");
  f.Close(1);
  EXPECT_TRUE(f.WaitForClose(1));
}

TEST(FakeBrokerTest, MisbehavingRepliesReachTheClient) {
  FakeBroker f;
  ASSERT_FALSE(f.Start());
  ConnectionScript oversize;
  oversize.connectReply = ConnectReply::kOversize;
  f.SetScript(0, oversize);
  ConnectionScript silent;
  silent.connectReply = ConnectReply::kSilent;
  f.SetScript(1, silent);

  RawClient a;
  ASSERT_FALSE(a.Dial(f.Port()));
  ASSERT_FALSE(a.Send(EncodeConnect({"a"})));
  auto r = a.ReadPacket(milliseconds(300));
  EXPECT_TRUE(r.err);  // 268435455 bytes announced, none sent

  RawClient b;
  EXPECT_TRUE(b.Connect(f.Port(), {"b"}, milliseconds(300)));
  EXPECT_FALSE(f.Closed(1));

  // Bytes that do not frame as MQTT end the connection and are flagged.
  RawClient c;
  ASSERT_FALSE(c.Connect(f.Port(), {"c"}));
  ASSERT_FALSE(c.Send({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}));
  EXPECT_TRUE(f.WaitForClose(2));
  EXPECT_TRUE(f.Malformed(2));
}

TEST(ProxyTest, Socks5WithPasswordReachesTheBroker) {
  Broker b;
  ASSERT_FALSE(b.Start()) << b.LogText();
  Socks5Proxy proxy("puser", "ppass");
  ASSERT_FALSE(proxy.Start());
  EXPECT_EQ(proxy.Uri(),
            "socks5://puser:ppass@127.0.0.1:" + std::to_string(proxy.Port()));
  EXPECT_EQ(proxy.UriRemoteDns().rfind("socks5h://puser:ppass@", 0), 0u);

  Socket s(proxy.Port());
  ASSERT_TRUE(s.Ok());
  s.Write(std::string("\x05\x01\x02", 3));
  EXPECT_EQ(s.Read(2), std::string("\x05\x02", 2));
  s.Write(std::string("\x01\x05puser\x05ppass", 13));
  EXPECT_EQ(s.Read(2), std::string("\x01\x00", 2));
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(b.Port() >> 8);
  req += static_cast<char>(b.Port() & 0xff);
  s.Write(req);
  EXPECT_EQ(s.Read(10).substr(0, 2), std::string("\x05\x00", 2));
  s.Write(EncodeConnect({"via-socks"}));
  EXPECT_EQ(s.Read(4), std::string("\x20\x02\x00\x00", 4));
}

TEST(ProxyTest, HttpConnectReachesOnlyAllowedPorts) {
  Broker b;
  ASSERT_FALSE(b.Start()) << b.LogText();
  HttpProxy proxy({b.Port()});
  ASSERT_FALSE(proxy.Start()) << proxy.LogText();

  auto connectTo = [&](int port, Socket& s) {
    std::string target = "127.0.0.1:" + std::to_string(port);
    s.Write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    return s.ReadHead();
  };
  Socket ok(proxy.Port());
  ASSERT_TRUE(ok.Ok());
  EXPECT_NE(connectTo(b.Port(), ok).find(" 200 "), std::string::npos);
  ok.Write(EncodeConnect({"via-http"}));
  EXPECT_EQ(ok.Read(4), std::string("\x20\x02\x00\x00", 4));

  Socket refused(proxy.Port());
  ASSERT_TRUE(refused.Ok());
  EXPECT_EQ(connectTo(b.Port() == 1 ? 2 : 1, refused).find(" 200 "),
            std::string::npos);
}

}  // namespace
}  // namespace drivlet::test
