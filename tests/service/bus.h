// The bus side of the service tests: a client connected for the code under
// test, and the packets the scripted broker received from it.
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

}  // namespace drivlet::test
