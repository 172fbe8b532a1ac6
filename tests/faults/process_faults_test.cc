// dv-record as a whole process under signals in every phase and TLS peers
// it must not trust.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/recorder_run.h"
#include "tests/testing/broker.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/pki.h"
#include "tests/testing/process.h"

namespace drivlet::test {
namespace {

using std::chrono::seconds;

// Every run must end well within this; a run that does not has hung.
constexpr seconds kExitBound{20};

// The moment in the recorder's life at which the signal is sent. kTwice waits for the same moment
// as kRunning and differs only in the second signal that follows the first.
enum class Phase { kConnecting, kStarting, kRunning, kTwice };

const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::kConnecting:
      return "connecting";
    case Phase::kStarting:
      return "starting";
    case Phase::kRunning:
      return "running";
    case Phase::kTwice:
      return "twice in a row";
  }
  return "?";
}

// Rounds of the signal loop; DRIVLET_SIGNAL_ROUNDS asks for a longer run.
int SignalRounds() {
  const char* v = std::getenv("DRIVLET_SIGNAL_ROUNDS");
  // atoi gives 0 for text without a leading number, so an unset, non-numeric, zero or negative
  // value falls back to 10 rounds. A value of 25 runs 25 rounds of 4 phases and 2 signals, 200
  // recorder processes.
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 10;
}

TEST(SignalTest, EveryPhaseEndsWithTheStatusOfItsPhase) {
  // Counts runs by phase, signal and ending. A phase that ends in more than one way shows up as an
  // extra line in the figures, even if each ending passes the checks.
  std::map<std::string, int> tally;
  const Phase phases[] = {Phase::kConnecting, Phase::kStarting, Phase::kRunning,
                          Phase::kTwice};
  const int rounds = SignalRounds();
  for (int round = 0; round < rounds; ++round) {
    for (Phase phase : phases) {
      for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(std::string(PhaseName(phase)) + ", " + strsignal(sig));
        // A new broker and recorder for each case, so connection 0 is this recorder's first and no
        // packets from an earlier case are counted.
        FakeBroker fake;
        ASSERT_FALSE(fake.Start());
        ConnectionScript script;
        // Connecting: the CONNACK never comes. Starting: the first
        // SUBSCRIBE is never acknowledged, so Start waits in it.
        if (phase == Phase::kConnecting) {
          script.connectReply = ConnectReply::kSilent;
        }
        if (phase == Phase::kStarting) script.answerSubscribe = false;
        // Must be set before the recorder starts, or its first connection could arrive under the
        // answering default.
        fake.SetDefaultScript(script);

        Process recorder;
        ASSERT_FALSE(recorder.Start(DvRecordOptions(fake.Uri())));
        bool reached = false;
        switch (phase) {
          case Phase::kConnecting:
            reached = fake.WaitForPacketType(0, kConnect).has_value();
            break;
          case Phase::kStarting:
            reached = fake.WaitForPacketType(0, kSubscribe).has_value();
            break;
          case Phase::kRunning:
          case Phase::kTwice:
            // Start stays in the first SUBSCRIBE until it is acknowledged, so a second one shows
            // that the recorder got past the point where kStarting holds it.
            reached = fake.WaitForPacketType(0, kSubscribe, 2).has_value();
            break;
        }
        ASSERT_TRUE(reached) << recorder.Stderr();
        ASSERT_FALSE(recorder.Signal(sig));
        // The other signal follows at once. Its result is dropped because the recorder may already
        // have ended from the first.
        if (phase == Phase::kTwice) {
          (void)recorder.Signal(sig == SIGTERM ? SIGINT : SIGTERM);
        }
        auto status = recorder.Wait(kExitBound);
        ASSERT_TRUE(status) << "hung after the signal\n" << recorder.Stderr();
        ++tally[std::string(PhaseName(phase)) + " " + strsignal(sig) + ": " +
                status->Describe()];
        if (phase == Phase::kConnecting) {
          // Before the watcher is installed a signal has its default
          // effect: killed, silently.
          EXPECT_TRUE(status->KilledBy(sig)) << status->Describe();
          EXPECT_EQ(recorder.Stderr(), "");
        } else {
          // This holds for kStarting too, where the acknowledgement is still outstanding: the stop
          // must not depend on the broker ever sending it.
          EXPECT_TRUE(status->ExitedWith(0)) << status->Describe() << "\n"
                                             << recorder.Stderr();
        }
        EXPECT_EQ(recorder.Stderr().find("panic"), std::string::npos)
            << recorder.Stderr();
      }
    }
  }
  // A failed ASSERT leaves the test before this point, so the figures appear only after a full
  // run.
  for (const auto& [what, n] : tally) {
    std::cout << "[ figure ] " << what << " x" << n << "\n";
  }
}

// Runs each certificate over plain TLS and over secure WebSocket against a real broker. The valid
// one is the control: it shows that the setup works, so the refusals of the others come from their
// certificates.
TEST(TlsTest, OnlyAValidCertificateForTheHostIsAccepted) {
  Pki pki;
  ASSERT_FALSE(pki.Create());
  const struct {
    const char* name;
    CertFiles cert;
    bool trusted;
  } certs[] = {
      {"valid", pki.Server(), true},
      {"wrong host", pki.WrongHost(), false},
      {"untrusted CA", pki.UntrustedServer(), false},
      {"expired", pki.Expired(), false},
  };
  for (const auto& c : certs) {
    for (const char* scheme : {"ssl", "wss"}) {
      SCOPED_TRACE(std::string(c.name) + " over " + scheme);
      BrokerOptions o;
      o.tlsCertFile = c.cert.cert;
      o.tlsKeyFile = c.cert.key;
      o.tlsCaFile = pki.Ca().cert;
      o.websocketTls = true;
      Broker broker(o);
      ASSERT_FALSE(broker.Start()) << broker.LogText();
      int port =
          std::string(scheme) == "ssl" ? broker.TlsPort() : broker.WssPort();
      std::string uri = std::string(scheme) +
                        "://127.0.0.1:" + std::to_string(port) +
                        (std::string(scheme) == "wss" ? "/mqtt" : "");
      Process recorder;
      // The recorder does not inherit the test's environment, so the CA it is to trust has to be
      // handed over explicitly.
      ASSERT_FALSE(recorder.Start(
          DvRecordOptions(uri, {}, {"SSL_CERT_FILE=" + pki.Ca().cert})));
      if (c.trusted) {
        // A logged subscription needs a finished handshake and an open MQTT session, so it proves
        // acceptance.
        ASSERT_TRUE(broker.WaitForLogCount(
            std::string("\t") + kSwitchTopic + " (QoS 0)", 1, seconds(30)))
            << recorder.Stderr();
        ASSERT_FALSE(recorder.Signal(SIGTERM));
        auto status = recorder.Wait(kExitBound);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->ExitedWith(0)) << status->Describe();
        continue;
      }
      // No signal is sent here: the recorder has to end by itself, because a failed first
      // connection is fatal.
      auto status = recorder.Wait(seconds(60));
      ASSERT_TRUE(status) << "still running with a bad certificate";
      EXPECT_TRUE(status->ExitedWith(1)) << status->Describe();
      // Status 1 alone could have another cause; the text ties the exit to the connection attempt.
      EXPECT_NE(recorder.Stderr().find(
                    "unable to connect to mqtt bus: unable to connect to "
                    "mqtt bus: network Error : "),
                std::string::npos)
          << recorder.Stderr();
      // No MQTT session was ever opened over the untrusted link.
      EXPECT_EQ(broker.LogText().find("as drivlet-record"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace drivlet::test
