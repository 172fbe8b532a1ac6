// The bus side of the service tests: a client connected for the code under
// test, scripts for the scripted broker, and the packets it received.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "tests/testing/fake_broker.h"
#include "tests/testing/net.h"
#include "tests/testing/wire.h"

namespace drivlet::test {

// A client connected to uri as clientId; fails the test if it does not
// connect within kDefaultWait.
inline std::unique_ptr<mqtt::Client> ConnectedClient(
    const std::string& uri, const std::string& clientId) {
  mqtt::ClientOptions options;
  options.broker = uri;
  options.clientId = clientId;
  auto client = std::make_unique<mqtt::Client>(options);
  const mqtt::Token token = client->Connect();
  EXPECT_TRUE(token.WaitFor(kDefaultWait)) << "no connection in time";
  EXPECT_FALSE(token.Error()) << token.Error().Text();
  return client;
}

// The type names of the packets fake received on connection conn, in order,
// PINGREQs left out: whether one is sent depends on timing.
inline std::vector<std::string> PacketTypes(const FakeBroker& fake,
                                            size_t conn) {
  std::vector<std::string> types;
  for (const ReceivedPacket& p : fake.Packets(conn)) {
    if (p.Type() != kPingreq) types.push_back(PacketTypeName(p.Type()));
  }
  return types;
}

// Scripts fake so that connection 0 never answers an UNSUBSCRIBE: a stop
// then waits for an UNSUBACK that does not come.
inline void LeaveUnsubscribeUnanswered(FakeBroker& fake) {
  ConnectionScript script;
  script.answerUnsubscribe = false;
  fake.SetScript(0, script);
}

// Scripts fake so that every connection after connection 0 is closed on its
// CONNECT: once connection 0 is lost, the broker is gone.
inline void CloseLaterConnections(FakeBroker& fake) {
  ConnectionScript gone;
  gone.connectReply = ConnectReply::kClose;
  fake.SetDefaultScript(gone);
}

}  // namespace drivlet::test
